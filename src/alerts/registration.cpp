#include "alerts/registration.h"

#include "alerts/alert_workers.h"
#include "alerts/api_ui_alert.h"
#include "alerts/api_ui_map.h"
#include "http/mux.h"
#include "ruta/handler.h"

namespace alerts {

namespace {
apiMap* g_map = nullptr;  // set by RegisterAlertEndpoints, before serving
}

void RegisterAlertEndpoints(http::ServeMux& mux) {
  static apiAlert alert;
  ruta::Register(alert, mux);
  static apiMap map;
  ruta::Register(map, mux);
  g_map = &map;
}

void StartAlerts(Settings settings) {
  if (g_map) g_map->SetTiles(settings.tiles);
  startAlerts(std::move(settings));
}

}  // namespace alerts

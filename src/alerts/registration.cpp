/*
 * Mounts the alert and map endpoints as function-local statics that live for the process, and
 * passes the settings on to the workers' start.
 */
#include "alerts/registration.h"

#include "alerts/alert_workers.h"
#include "alerts/api_ui_alert.h"
#include "alerts/api_ui_map.h"
#include "http/mux.h"
#include "ruta/handler.h"

namespace alerts {

void RegisterAlertEndpoints(http::ServeMux& mux, const Settings& settings) {
  static apiAlert alert;
  ruta::Register(alert, mux);
  static apiMap map;
  map.SetTiles(settings.tiles);
  ruta::Register(map, mux);
}

void StartAlerts(Settings settings) { startAlerts(std::move(settings)); }

}  // namespace alerts

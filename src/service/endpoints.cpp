#include "service/endpoints.h"

#include "accounts/registration.h"
#include "base/endpoint.h"
#include <algorithm>
#include <thread>

#include "base/tokens.h"
#include "kelog/error.h"
#include "http/mux.h"
#include "ruta/cors.h"
#include "ruta/handler.h"
#include "alerts/registration.h"
#include "biodiv/registration.h"
#include "devices/api_resource.h"
#include "devices/api_ui_device.h"
#include "devices/api_ui_ircam.h"
#include "devices/api_ui_vidcam.h"
#include "devices/export_sweep.h"
#include "downloads/api_ui_download.h"
#include "downloads/proc_download.h"
#include "service/access_rules.h"
#include "service/api_ui_menu.h"
#include "service/ops.h"
#include "service/settings.h"
#include "sensors/api_ui_sensor.h"
#include "sensors/proc_sensor_sever.h"
#include "ingest/proc_del_resource.h"
#include "ingest/proc_meta.h"
#include "ondemand/api_ui_dibble_sow.h"
#include "ondemand/on_demand.h"
#include "ondemand/on_demand_check.h"
#include "ondemand/on_demand_process.h"
#include "ondemand/proc_token.h"
#include "openapi/api_ui_settings_basic.h"
#include "openapi/api_ui_settings_openapi.h"
#include "openapi/proc_openapi.h"

namespace service {

bool InlineRequest(const http::ServeMux& mux, const http::Request& r) {
  if (!mux.RunsInline(r)) return false;
  // A token the cache does not hold (or holds but must read again) is looked up in the
  // session table: never on an I/O thread, where a slow or unreachable database would hold up
  // every other connection. A body may carry the token too: such requests go to the pool.
  if (!r.body.empty()) return false;
  // The token the request is checked with, in the order of precedence: query, Bearer, cookie.
  http::Values q = r.Query();
  if (auto t = q.find("t"); t != q.end()) return base::TokenHeld(t->second.empty() ? std::string() : t->second.front());
  if (std::string b = base::BearerToken(r); !b.empty()) return base::TokenHeld(b);
  for (const http::Cookie& c : r.Cookies()) {
    if (c.name == "t") return base::TokenHeld(c.value);
  }
  return true;
}

void RegisterEndpoints(http::ServeMux& mux, const Settings& settings) {
  // Function-local statics: built here, in this order, and alive for the whole process.
  // The menu answers from memory (token cache, fixed menus): it runs on the server's I/O
  // threads while its token is in this instance's cache (see InlineRequest). Login writes the
  // session row and every other endpoint may wait on the database or the upstream.
  accounts::RegisterLogin(mux, settings.accounts);
  static devices::apiR resource;
  resource.settings = settings.devices;
  ruta::Register(resource, mux);
  static devices::apiDevice device;
  device.settings = settings.devices;
  ruta::Register(device, mux);
  static ondemand::apiDibbleSow dibble_sow;
  dibble_sow.settings = settings.ondemand;
  ruta::Register(dibble_sow, mux);
  static downloads::apiDownload download;
  download.settings = settings.downloads;
  ruta::Register(download, mux);
  static devices::apiIrCamera ircam;
  ircam.settings = settings.devices;
  ruta::Register(ircam, mux);
  static apiUIMenu menu;
  ruta::RegisterInline(menu, mux);
  static sensors::apiSensor sensor;
  sensor.max_pending_downloads = settings.downloads.max_pending_per_user;
  ruta::Register(sensor, mux);
  static openapi::apiBsetting settings_basic;
  settings_basic.file = settings.openapi.monitor_cfg;
  settings_basic.outbound = settings.openapi.outbound;
  ruta::Register(settings_basic, mux);
  static devices::apiCamera vidcam;
  ruta::Register(vidcam, mux);
  static openapi::apiTsetting settings_openapi;
  settings_openapi.file = settings.openapi.openapi_cfg;
  settings_openapi.outbound = settings.openapi.outbound;
  ruta::Register(settings_openapi, mux);
  RegisterOps(mux, settings.ops);
  alerts::RegisterAlertEndpoints(mux, settings.alerts);
  biodiv::RegisterBiodivEndpoints(mux, settings.biodiv, settings.devices.fserve_addr);
  accounts::RegisterAccountEndpoints(mux, settings.accounts);

  // Every API route answers only what the access table allows: a route without rows would be
  // refused to everybody, so it stops the process here instead.
  for (const std::string& pattern : mux.Patterns()) {
    if (pattern.rfind("/api/", 0) != 0 || pattern.back() == '/') continue;
    if (!AccessRules().Covers(pattern)) throw kelog::Error("access table: no rule for " + pattern);
  }
  base::SetAccessGate(AccessRules().Gate(&accounts::Clients(), settings.accounts.cors_origins));
  ruta::SetCorsOrigins(settings.accounts.cors_origins);
}

void LaunchWorkers(const Settings& settings) {
  openapi::startProcOpenapi(settings.openapi);
  // Ingestion waits while the handlers are busy: more requests in flight (the pool's and the
  // inline ones) than two per core. A console's own requests, one or two at a time, do not
  // hold it up.
  static const int64_t busy_at = std::max<int64_t>(2, 2 * static_cast<int64_t>(std::thread::hardware_concurrency()));
  ingest::startMetaFile(settings.ingest, [] {
    return http::DefaultServeMux().Metrics().in_flight.load(std::memory_order_relaxed) > busy_at;
  });
  if (settings.ingest.del_resource) ingest::startDelResource(settings.ingest);
  ondemand::startOnDemand(settings.ondemand);
  ondemand::startOnDemandProcess();
  ondemand::startOnDemandCheck(settings.ondemand);
  ondemand::startTorvTokenUpdater(settings.ondemand);
  downloads::startDownload(settings.downloads);
  sensors::procSensorSever(settings.sensors);
  alerts::StartAlerts(settings.alerts);
  biodiv::StartBiodiv(settings.biodiv);
  accounts::StartAccountsWorker(settings.accounts);
  devices::startExportSweep(settings.devices);
}

}  // namespace service

#include "service/endpoints.h"

#include "http/mux.h"
#include "ruta/handler.h"
#include "service/api_login.h"
#include "service/api_ui_menu.h"
#include "service/config.h"
#include "ingest/proc_del_resource.h"
#include "ingest/proc_meta.h"

namespace service {

void RegisterEndpoints(http::ServeMux& mux) {
  // Function-local statics: built here, in this order, and alive for the whole process.
  static apiLogin login;
  ruta::Register(login, mux);
  static apiUIMenu menu;
  ruta::Register(menu, mux);
}

void LaunchWorkers() {
  startMetaFile();
  if (DelResourceEnabled(config.DelResource)) startDelResource();
}

}  // namespace service

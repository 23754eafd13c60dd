/*
 * Names endpoint types for error texts and mounts handlers. Mount refuses an endpoint that is not
 * ready, then registers one handler and dispatch mode on each route of each given router, or of
 * the process-wide router when none is given.
 */
#include "ruta/handler.h"

#include <boost/core/demangle.hpp>

#include "kelog/error.h"

namespace ruta {

std::string TypeName(const std::type_info& type) {
  std::string name = boost::core::demangle(type.name());
  // Drop the namespace qualifiers of the type itself (not those inside template arguments).
  const size_t args = name.find('<');
  // Searching back from the first '<' skips qualifiers inside template arguments:
  // "svc::Box<std::string>" gives "Box<std::string>". Without '<', args is npos and the whole name
  // is searched.
  const size_t colon = name.rfind("::", args);
  if (colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

namespace internal {

void Mount(bool ready, const std::type_info& type, const std::vector<std::string>& routes,
           const http::HandlerFunc& handler, std::initializer_list<http::ServeMux*> routers,
           http::Dispatch dispatch) {
  if (!ready) throw kelog::Error("ruta: handler " + TypeName(type) + " not initialized");
  if (routers.size() == 0) {
    for (const auto& route : routes) http::DefaultServeMux().Handle(route, handler, dispatch);
    return;
  }
  for (const auto& route : routes)
    for (http::ServeMux* mux : routers) mux->Handle(route, handler, dispatch);
}

}  // namespace internal
}  // namespace ruta

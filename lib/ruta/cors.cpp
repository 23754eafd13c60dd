#include "ruta/cors.h"

namespace ruta {

bool AllowCORS(http::Response& w, const http::Request& r) {
  w.Header().Add("Access-Control-Allow-Origin", "*");
  w.Header().Add("Access-Control-Allow-Methods", "DELETE, POST, GET, OPTIONS");
  w.Header().Add("Access-Control-Allow-Headers", "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With");
  if (r.method != "OPTIONS") return false;
  w.WriteHeader(200);
  return true;
}

}  // namespace ruta

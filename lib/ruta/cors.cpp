/*
 * A process-wide list of allowed origins drives the CORS headers added to each response.
 * SetCorsOrigins writes the list without locking, so it must run before requests are served.
 * AllowCORS answers an OPTIONS preflight with 200 and returns true so the caller stops; for other
 * methods it only adds headers.
 */
#include "ruta/cors.h"

#include <algorithm>

namespace ruta {

namespace {
std::vector<std::string>& Origins() {
  static std::vector<std::string> origins;  // written before serving only
  return origins;
}
}  // namespace

void SetCorsOrigins(std::vector<std::string> origins) { Origins() = std::move(origins); }

const std::vector<std::string>& CorsOrigins() { return Origins(); }

std::string AllowedOrigin(const http::Request& r) {
  const std::vector<std::string>& list = Origins();
  // An empty list allows any origin, so the wildcard is returned without reading the request.
  if (list.empty()) return "*";
  const std::string origin = r.header.Get("Origin");
  if (origin.empty()) return "";
  // Matching is exact and case-sensitive. An unlisted or missing Origin gets no Allow-Origin
  // header.
  return std::find(list.begin(), list.end(), origin) != list.end() ? origin : "";
}

bool AllowCORS(http::Response& w, const http::Request& r) {
  if (std::string origin = AllowedOrigin(r); !origin.empty()) w.Header().Add("Access-Control-Allow-Origin", origin);
  // Vary is added only when the answer depends on the request's Origin, which means a list is set.
  if (!Origins().empty()) w.Header().Add("Vary", "Origin");
  w.Header().Add("Access-Control-Allow-Methods", "DELETE, POST, GET, OPTIONS");
  w.Header().Add("Access-Control-Allow-Headers", "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With");
  if (r.method != "OPTIONS") return false;
  w.WriteHeader(200);
  return true;
}

}  // namespace ruta

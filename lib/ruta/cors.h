// Cross-origin headers of the API.
#pragma once

#include <string>
#include <vector>

#include "http/message.h"

namespace ruta {

// The origins cross-origin replies may name ("https://console.example.org"); empty (the
// default): every origin, as "*". Process-wide. REQUIRES: before serving (read without a lock).
void SetCorsOrigins(std::vector<std::string> origins);
const std::vector<std::string>& CorsOrigins();

// The Access-Control-Allow-Origin value for the request: "*" when no origins are set; the
// request's Origin when it is one of them; "" (no header) otherwise.
std::string AllowedOrigin(const http::Request& r);

// Adds (never replaces) Access-Control-Allow-Origin (AllowedOrigin; left out when empty, and
// with "Vary: Origin" when origins are set), Access-Control-Allow-Methods "DELETE, POST, GET,
// OPTIONS" and Access-Control-Allow-Headers "Content-Type, Access-Control-Allow-Headers,
// Authorization, X-Requested-With". A request whose method is exactly "OPTIONS" is a
// pre-flight: it gets status 200 and no body, and the function returns true to tell the
// endpoint that the request is answered.
[[nodiscard]] bool AllowCORS(http::Response& w, const http::Request& r);

}  // namespace ruta

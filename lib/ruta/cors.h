// Cross-origin headers of the API.
#pragma once

#include "http/message.h"

namespace ruta {

// Adds (never replaces) Access-Control-Allow-Origin "*", Access-Control-Allow-Methods
// "DELETE, POST, GET, OPTIONS" and Access-Control-Allow-Headers "Content-Type,
// Access-Control-Allow-Headers, Authorization, X-Requested-With". A request whose method is
// exactly "OPTIONS" is a pre-flight: it gets status 200 and no body, and the function returns
// true to tell the endpoint that the request is answered.
[[nodiscard]] bool AllowCORS(http::Response& w, const http::Request& r);

}  // namespace ruta

// /api/login: exchanges the configured user name and password for an access token.
#pragma once

#include "http/message.h"
#include "ruta/parser.h"

namespace service {

struct apiLogin : ruta::Parser {
  apiLogin();
  void ServeHTTP(http::Response& w, http::Request& r);
};

}  // namespace service

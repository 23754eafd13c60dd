// /api/login: exchanges the configured user name and password for an access token.
#pragma once

#include "http/message.h"
#include "ruta/parser.h"
#include "service/config.h"

namespace service {

struct apiLogin : ruta::Parser {
  apiLogin();
  void ServeHTTP(http::Response& w, http::Request& r);

  // The one account, set before serving; with an empty user or password nobody logs in.
  // Its password is secret: never logged or returned.
  Dlogin account;
};

}  // namespace service

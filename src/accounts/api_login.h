// /api/login: exchanges a login name and password for an access token: the configured login
// (an admin living in the configuration) or a named account of the table `account`.
#pragma once

#include "accounts/client_addr.h"
#include "accounts/settings.h"
#include "http/message.h"
#include "ruta/parser.h"
#include "sys/clock.h"

namespace accounts {

struct apiLogin : ruta::Parser {
  apiLogin();
  void ServeHTTP(http::Response& w, http::Request& r);

  Settings settings;  // set before serving
  const ClientAddr* clients = nullptr;          // set before serving; the peer when null
  const sys::Clock* clock = &sys::RealClock();  // of the throttle (borrowed; tests fake it)
};

}  // namespace accounts

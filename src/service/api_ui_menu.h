// /api/ui/menu: the main navigation of the two consoles.
#pragma once

#include "http/message.h"
#include "ruta/parser.h"

namespace service {

struct apiUIMenu : ruta::Parser {
  apiUIMenu();
  void ServeHTTP(http::Response& w, http::Request& r);
};

}  // namespace service

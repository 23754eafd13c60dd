// /api/ui/vidcam: the registry of IP video cameras (register, list, remove). The camera's
// login password is stored as sent and never part of a reply.
#pragma once

#include "http/message.h"
#include "ruta/parser.h"

namespace devices {

struct apiCamera : ruta::Parser {
  apiCamera();
  void ServeHTTP(http::Response& w, http::Request& r);
};

}  // namespace devices

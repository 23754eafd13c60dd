// /api/ui/ircam: the IR camera pages — download requests, the merged list of own and partner
// camera resources with counts by kind, and the camera selector.
#pragma once

#include "http/message.h"
#include "devices/settings.h"
#include "ruta/parser.h"

namespace devices {

struct apiIrCamera : ruta::Parser {
  apiIrCamera();
  void ServeHTTP(http::Response& w, http::Request& r);

  // Set before serving: fserve_addr and max_pending_downloads are used.
  DevicesSettings settings;
};

}  // namespace devices

// /api/ui/device: lists of the platform's devices by category with their health, partner
// cameras continuing the camera list, status labels, export of a page, and edits of a
// device's alias and position.
#pragma once

#include "http/message.h"
#include "devices/settings.h"
#include "ruta/parser.h"
#include "sys/clock.h"

namespace devices {

struct apiDevice : ruta::Parser {
  apiDevice();
  void ServeHTTP(http::Response& w, http::Request& r);

  // Source of "now" for the health rules. Borrowed; set before serving (tests).
  sys::Clock* clock = &sys::RealClock();
  // Set before serving: addr and media_path are used.
  DevicesSettings settings;
};

}  // namespace devices

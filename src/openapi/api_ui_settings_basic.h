// /api/ui/settings/basic: reads and saves the monitor settings (a name, an address and an
// on/off switch), then runs the outside monitor tool with the argument "start" so that it
// picks them up. A given address is probed first; nothing is saved when the probe fails.
#pragma once

#include <chrono>
#include <string>

#include "http/message.h"
#include "ruta/parser.h"

namespace openapi {

struct apiBsetting : ruta::Parser {
  apiBsetting();
  void ServeHTTP(http::Response& w, http::Request& r);

  // The monitor file (OpenapiSettings::monitor_cfg). Set before serving.
  std::string file;
  // The monitor tool; empty: MonitorToolPath() at the time of the request.
  std::string tool;
  std::chrono::milliseconds probe_timeout = std::chrono::seconds(1);
};

}  // namespace openapi

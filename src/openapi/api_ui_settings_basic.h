// /api/ui/settings/basic: reads and saves the monitor settings (a name, an address and an
// on/off switch), then runs the outside monitor tool with the argument "start" so that it
// picks them up. A given address is probed first; nothing is saved when the probe fails. The
// tool is held to tool_limits: when it is killed for running too long or writing too much, the
// reply (still "ok": the settings are saved) carries {"tool": "killed: <why>"} as data.
#pragma once

#include <chrono>
#include <string>

#include "http/message.h"
#include "http/outbound.h"
#include "openapi/monitor_tool.h"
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
  // The addresses the probes may reach (OpenapiSettings::outbound).
  http::OutboundRule outbound;
  // The bounds of one run of the tool (30 s, 64 KiB of output by default).
  RunLimits tool_limits;
};

}  // namespace openapi

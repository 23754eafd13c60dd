// /api/ui/settings/openapi: reads and saves the partner endpoint URLs. A save probes every
// given address first, the five side by side, and writes nothing when a probe fails. Saved
// URLs take effect at the next start of the service (the forwarder reads them once). A probe
// the outbound rule refuses adds "<key>_refused": "<address>: <why>" to the failure reply.
#pragma once

#include <chrono>
#include <string>

#include "http/message.h"
#include "http/outbound.h"
#include "ruta/parser.h"

namespace openapi {

struct apiTsetting : ruta::Parser {
  apiTsetting();
  void ServeHTTP(http::Response& w, http::Request& r);

  // The URL file (OpenapiSettings::openapi_cfg). Set before serving.
  std::string file;
  // Time-out of each probe.
  std::chrono::milliseconds probe_timeout = std::chrono::seconds(1);
  // The addresses the probes may reach (OpenapiSettings::outbound).
  http::OutboundRule outbound;
};

}  // namespace openapi

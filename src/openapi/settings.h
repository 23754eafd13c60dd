// What the open-API forwarder and the settings endpoints take from the configuration, built
// once at start-up. The file names never change while the service runs; the files' contents
// do (the settings endpoints rewrite them), and each reader reads them when it needs them.
#pragma once

#include <string>

#include "http/outbound.h"

namespace openapi {

struct OpenapiSettings {
  std::string openapi_cfg;    // partner URL file (absolute path); the forwarder reads it once at start
  std::string monitor_cfg;    // monitor settings file (absolute path); read at every request
  std::string progress_file;  // the collector's mark: "progress" beside the configuration file
  http::OutboundRule outbound;  // the partner addresses probes and deliveries may reach
};

}  // namespace openapi

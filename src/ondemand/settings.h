// What the on-demand workers and the request API take from the configuration, built once at
// start-up. Workers keep a copy; never changed while they run.
#pragma once

#include <string>

namespace ondemand {

struct OndemandSettings {
  std::string torv_host;    // base URL of the upstream service ("http://host:port"), no trailing path
  std::string fserve_addr;  // URL prefix of resource files on the file server; a resource id follows it
};

}  // namespace ondemand

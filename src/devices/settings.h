// What the devices endpoints take from the configuration, built once at start-up and stored
// in each endpoint before it serves. Read-only while serving, so shared without locks.
#pragma once

#include <cstdint>
#include <string>

namespace devices {

struct DevicesSettings {
  std::string addr;         // host:port the service is reached at; signed export links name it
  std::string media_path;   // directory of export archives (absolute path)
  std::string cache_path;   // file server's cache: resource files below their hash path
  std::string fserve_addr;  // URL prefix of resource files on the file server ("http://host/...")
  bool cors = false;        // /api/resource adds permissive CORS headers to every answer
  int64_t max_pending_downloads = 3;  // packages one login may have queued or packing at once
  int64_t link_ttl_sec = 86400;       // an export archive not fetched within this is removed
};

}  // namespace devices

// What the download worker and the download list take from the configuration, built once at
// start-up. The worker keeps a copy; never changed while it runs or serves.
#pragma once

#include <cstdint>
#include <string>

namespace downloads {

struct DownloadsSettings {
  std::string addr;           // host:port the service is reached at; archive links name it
  std::string media_path;     // finished archives (absolute path)
  std::string download_path;  // work directories: icam/<tmp_dir> and sensor/<tmp_dir> below it
  std::string dst_path;       // resource storage: camera files below their hash path
  int64_t max_pending_per_user = 3;  // packages one login may have queued or packing at once
};

}  // namespace downloads

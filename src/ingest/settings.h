// What the ingest workers take from the configuration, built once at start-up and handed to
// their launchers, which copy it. Never changed while they run.
#pragma once

#include <cstdint>
#include <string>

#include "biodiv/settings.h"

namespace ingest {

struct IngestSettings {
  // The meta-file worker.
  std::string torv_path;    // drop directory of meta files, as configured ("" = working directory)
  std::string fserve_path;  // receives the camera bodies under their resource identifier
  std::string media_path;   // roots of the media file lookup (open-API record content)
  std::string cache_path;   // file server's cache: derived images below their hash path
  biodiv::Settings biodiv;  // deployments and events of new photos
  std::string work_dir;     // this instance's private temporary directory (made at start, 0700)
  std::string failed_dir;   // inputs that can never be ingested, kept for a person to look at
  uint64_t max_unpacked_bytes = uint64_t{256} << 20;  // a record stream unpacks to at most this
  uint64_t failed_max_bytes = uint64_t{1} << 30;      // failed_dir holds at most this; oldest go
  int batch = 64;           // camera files made durable together (ingest.batch)

  // The expired-resource clean-up.
  bool del_resource = false;    // whether the clean-up runs at all
  int64_t del_resource_ts = 0;  // seconds: a resource older than this loses its files
  std::string dst_path;         // resource storage: original files below their hash path
};

}  // namespace ingest

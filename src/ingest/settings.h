// What the ingest workers take from the configuration, built once at start-up and handed to
// their launchers, which copy it. Never changed while they run.
#pragma once

#include <cstdint>
#include <string>

namespace ingest {

struct IngestSettings {
  // The meta-file worker.
  std::string torv_path;    // drop directory of meta files, as configured ("" = working directory)
  std::string fserve_path;  // receives the camera bodies under their resource identifier
  std::string media_path;   // roots of the media file lookup (open-API record content)
  std::string cache_path;   // file server's cache: derived images below their hash path
  int batch = 64;           // camera files made durable together (ingest.batch)

  // The expired-resource clean-up.
  bool del_resource = false;    // whether the clean-up runs at all
  int64_t del_resource_ts = 0;  // seconds: a resource older than this loses its files
  std::string dst_path;         // resource storage: original files below their hash path
};

}  // namespace ingest

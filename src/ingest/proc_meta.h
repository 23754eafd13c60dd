// The ingestion worker: turns meta files and bodies dropped by the upstream service into
// resource rows, files for the file server, closed on-demand requests and open-API records,
// and hands sensor streams to the sensor decoder.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ingest/meta_file.h"
#include "sys/clock.h"

namespace service {

// Directories the worker reads and writes; FromConfig() takes them from the configuration.
struct MetaDirs {
  std::string torv_path;    // drop directory, used as configured ("" = working directory)
  std::string fserve_path;  // receives the camera bodies under their resource identifier
  std::string media_path;   // roots of the media file lookup (open-API record content)
  std::string cache_path;
  static MetaDirs FromConfig();
};

// Wait before a meta file that failed is tried again: kFirstRetry, doubled after each
// further failure, at most kMaxRetry. Other files go on meanwhile.
inline constexpr std::chrono::milliseconds kFirstRetry = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kMaxRetry = std::chrono::minutes(10);
// Sleep between polls of an empty drop directory.
inline constexpr std::chrono::milliseconds kIdlePoll = std::chrono::seconds(10);

// Not thread-safe: one worker thread owns an instance (the retry table is its own state).
class MetaIngester {
 public:
  MetaIngester(MetaDirs dirs, const sys::Clock& clock);

  // One pass over torv_path/*.meta in ascending name order, handling every file that is not
  // waiting for a retry. Returns how long the loop should sleep before the next pass: zero
  // when a file was handled, kIdlePoll when there was none, else the time until the next
  // retry falls due (at most kIdlePoll).
  std::chrono::milliseconds Pass();

  // Handles one meta file as a unit of work. A failure is logged with its call stack and
  // keeps the meta file; otherwise the meta file is deleted. True when no failure was raised
  // and the meta file is gone.
  bool HandleMetaFile(const std::string& meta_path);

  // The meta files of the drop directory in ascending byte order of their paths. A bad
  // pattern is logged and gives none.
  std::vector<std::string> ListMetaFiles() const;

 private:
  struct Retry {
    int failures = 0;
    sys::TimePoint due;
  };

  void HandleUnit(const std::string& meta_path);
  void IngestCamera(const fmeta& m, const ResourceKind& kind, const std::string& body);
  void QueueOpenApi(const fmeta& m, const ResourceKind& kind, const std::string& camera_code, int64_t shoot_ts);
  void IngestSensorStream(const std::string& meta_path, const fmeta& m, const std::string& body);

  MetaDirs dirs_;
  const sys::Clock& clock_;
  std::map<std::string, Retry> retry_;  // failing meta files by path; worker thread only
};

// The worker loop: passes with the sleeps Pass() asks for, while go_on() is true.
void MetaFileLoop(MetaIngester& ingester, sys::Sleeper& sleeper, const std::function<bool()>& go_on);

// Starts the worker task on the real clock. Returns at once.
void startMetaFile();

}  // namespace service

// The ingestion worker: turns meta files and bodies dropped by the upstream service into
// resource rows, files for the file server, closed on-demand requests and open-API records,
// and readings of sensor record streams.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "biodiv/settings.h"
#include "common/file_routines.h"
#include "common/worker.h"
#include "ingest/failed_inputs.h"
#include "ingest/meta_file.h"
#include "ingest/settings.h"
#include "sys/clock.h"

namespace ingest {

// Directories the worker reads and writes; From() takes them from the ingest settings.
struct MetaDirs {
  std::string torv_path;    // drop directory, used as configured ("" = working directory)
  std::string fserve_path;  // receives the camera bodies under their resource identifier
  std::string media_path;   // roots of the media file lookup (open-API record content)
  std::string cache_path;
  biodiv::Settings biodiv;  // grouping of new photos into deployments and events
  std::string work_dir;          // temporary files ("" = common::TempDir())
  FailedStore failed;            // where inputs past their unpack limits go
  common::UnpackLimits unpack;   // the bounds of a record stream's decompression
  static MetaDirs From(const IngestSettings& s);
};

// Wait before a meta file that failed for a reason of its own is tried again: kFirstRetry,
// doubled after each further failure, at most kMaxRetry. Other files go on meanwhile.
inline constexpr std::chrono::milliseconds kFirstRetry = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kMaxRetry = std::chrono::minutes(10);
// Sleep between polls of an empty drop directory.
inline constexpr std::chrono::milliseconds kIdlePoll = std::chrono::seconds(10);

// What became of one meta file.
enum class MetaOutcome {
  kDone,     // handled; the meta file is gone
  kKept,     // a failure of this file (logged): it stays and waits for its next retry
  kBlocked,  // a failure every file would meet now (logged): the database is unreachable or
             // the file-server directory unusable. It stays; the pass stops and backs off.
};

// Not thread-safe: one worker thread owns an instance (the retry table is its own state).
class MetaIngester {
 public:
  MetaIngester(MetaDirs dirs, const sys::Clock& clock);

  // One pass over torv_path/*.meta in ascending name order, handling every file that is not
  // waiting for a retry. Good with no pause when a file was handled, kIdlePoll when there was
  // none, else the time until the next retry falls due (at most kIdlePoll). Failed when the
  // pass stopped at a file that came back kBlocked, so the loop backs off before the next.
  common::PassResult Pass();

  // Handles one meta file as a unit of work. A failure is logged with its call stack and
  // keeps the meta file (and its body); the meta file is deleted only once what it announced
  // is stored or can never be.
  MetaOutcome HandleMetaFile(const std::string& meta_path);

  // The meta files of the drop directory in ascending byte order of their paths. A bad
  // pattern is logged and gives none.
  std::vector<std::string> ListMetaFiles() const;

  // Removes the temporary copies that an interrupted run left in the file-server directory.
  // Call at start, before the first pass.
  void RemoveStaleTempFiles() const;

 private:
  struct Retry {
    int failures = 0;
    sys::TimePoint due;
  };

  void HandleUnit(const std::string& meta_path);
  void IngestCamera(const std::string& meta_path, const std::string& meta_text, const fmeta& m,
                    const ResourceKind& kind, const std::string& body);
  std::optional<std::string> OpenApiRecord(const fmeta& m, const ResourceKind& kind, const std::string& camera_code,
                                           int64_t shoot_ts) const;
  void IngestSensorStream(const std::string& meta_path, const fmeta& m, const std::string& body);

  MetaDirs dirs_;
  const sys::Clock& clock_;
  std::map<std::string, Retry> retry_;  // failing meta files by path; worker thread only
};

// The worker loop around ingester.Pass(): the pauses the pass asks for, and the back-off of
// WorkerLoop after a pass that stopped at an unreachable database or an unusable directory.
std::unique_ptr<common::WorkerLoop> MetaFileLoop(MetaIngester& ingester, const sys::Clock& clock, sys::Sleeper& sleeper);

// Removes stale temporary copies and starts the worker over the directories of settings on
// the real clock. Returns at once.
void startMetaFile(const IngestSettings& settings);

}  // namespace ingest

// The ingestion worker: turns meta files and bodies dropped by the upstream service into
// resource rows, files for the file server, closed on-demand requests and open-API records,
// and readings of sensor record streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

namespace sqlet {
class Tx;
}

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
// Camera files made durable together (one directory sync, one transaction), unless the
// settings say otherwise; kMaxBatch bounds the files a batch holds open at once.
inline constexpr int kDefaultBatch = 64;
inline constexpr int kMaxBatch = 256;
// Meta files a pass takes from the drop directory at most, as a multiple of the batch: a
// backlog of any size costs the memory of one such chunk.
inline constexpr int kChunkBatches = 4;

// While request handlers are busy, ingestion (which can wait) pauses before each batch in
// naps of kYieldNap, at most kYieldMax per batch, so a backlog never starves the consoles
// and the consoles never stop a backlog.
inline constexpr std::chrono::milliseconds kYieldNap{20};
inline constexpr std::chrono::milliseconds kYieldMax{500};

// Splits the camera files of a chunk, given by their resource identifiers in name order,
// into batches of at most `batch` files (indices into ids, ascending). The files of one
// identifier (a standard image, then its HD image) always share a batch, which may then
// outgrow `batch`.
std::vector<std::vector<size_t>> SplitBatches(const std::vector<std::string>& ids, size_t batch);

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
  // batch: camera files made durable together (clamped to 1..kMaxBatch).
  MetaIngester(MetaDirs dirs, const sys::Clock& clock, int batch = kDefaultBatch);

  // One pass over the first chunk (kChunkBatches batches) of torv_path/*.meta in ascending
  // name order, leaving out files that wait for a retry. Other meta files are handled one by
  // one; camera files in batches (SplitBatches), each batch copied, synced, renamed into
  // place, its directories synced once, its rows written in one transaction, then its inputs
  // removed. Good with no pause when a file was handled, kIdlePoll when there was none, else
  // the time until the next retry falls due (at most kIdlePoll). Failed when the pass stopped
  // at a file that came back kBlocked, so the loop backs off before the next.
  common::PassResult Pass();

  // Handles one meta file as a unit of work (a batch of one). A failure is logged and keeps
  // the meta file (and its body); the meta file is deleted only once what it announced is
  // stored or can never be.
  MetaOutcome HandleMetaFile(const std::string& meta_path);

  // The meta files of the drop directory in ascending byte order of their paths; at most
  // limit of them (the first ones), leaving out those skip (if given) names. Reads the
  // directory entry by entry and keeps only those, so a backlog of any size costs the memory
  // of `limit` names. A directory that cannot be read is logged and gives none.
  std::vector<std::string> ListMetaFiles(size_t limit = SIZE_MAX,
                                         const std::function<bool(const std::string&)>& skip = {}) const;

  // busy tells whether request handlers are at work now; the pauses it asks for are taken on
  // sleeper (which must outlive the ingester). Call before the first pass.
  void SetYield(std::function<bool()> busy, sys::Sleeper* sleeper);

  // Removes the temporary copies that an interrupted run left in the file-server directory.
  // Call at start, before the first pass.
  void RemoveStaleTempFiles() const;

 private:
  struct Retry {
    int failures = 0;
    sys::TimePoint due;
  };

  struct CameraFile;
  // What Prepare made of one meta file: handled already (outcome), or a camera file to batch.
  struct Prepared {
    MetaOutcome outcome = MetaOutcome::kDone;
    std::unique_ptr<CameraFile> camera;
  };

  Prepared Prepare(const std::string& meta_path);
  std::unique_ptr<CameraFile> PrepareUnit(const std::string& meta_path);
  std::unique_ptr<CameraFile> PrepareCamera(const std::string& meta_path, std::string meta_text, fmeta m,
                                            const ResourceKind& kind, std::string body);
  // Makes a batch durable; returns the outcome of each file, in the batch's order.
  std::vector<MetaOutcome> CommitBatch(std::vector<CameraFile*>& batch);
  // The rows of the files (resource, closed requests, open-API records), in few statements.
  void WriteRows(sqlet::Tx& tx, const std::vector<CameraFile*>& files) const;
  // Removes the meta file of a handled file; kKept (logged) when that fails.
  MetaOutcome FinishMeta(const std::string& meta_path);
  // Counts a file handled, or books its next retry.
  void NoteOutcome(const std::string& meta_path, MetaOutcome outcome, int64_t* done);
  std::optional<std::string> OpenApiRecord(const fmeta& m, const ResourceKind& kind, const std::string& camera_code,
                                           int64_t shoot_ts) const;
  void IngestSensorStream(const std::string& meta_path, const fmeta& m, const std::string& body);

  MetaDirs dirs_;
  const sys::Clock& clock_;
  size_t batch_;
  std::function<bool()> busy_;
  sys::Sleeper* yield_sleeper_ = nullptr;
  std::map<std::string, Retry> retry_;  // failing meta files by path; worker thread only
};

// The worker loop around ingester.Pass(): the pauses the pass asks for, and the back-off of
// WorkerLoop after a pass that stopped at an unreachable database or an unusable directory.
std::unique_ptr<common::WorkerLoop> MetaFileLoop(MetaIngester& ingester, const sys::Clock& clock, sys::Sleeper& sleeper);

// Removes stale temporary copies and starts the worker over the directories of settings on
// the real clock, at a lower priority than request handlers, yielding to them while busy()
// (empty: never). Returns at once.
void startMetaFile(const IngestSettings& settings, std::function<bool()> busy = {});

}  // namespace ingest

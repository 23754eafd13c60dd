// The rotating file sink: one append-only file per base name under a log directory; a file
// that reaches `split` bytes is moved aside as <path>.<yyyymmdd_hhmmss> and gzipped by a
// background compressor, which keeps at most keep-1 archives per base name.
//
//   auto [handler, error] = kelog::RotatedHandler(conf.path, conf.split, conf.keep);
//   kelog::Setup(handler, error);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kelog/base.h"
#include "sys/clock.h"

namespace kelog {

inline constexpr int64_t kDefaultSplit = 10485760;  // bytes, for a split below 1
inline constexpr int kDefaultKeep = 10;             // for a keep below 1

class rotatedHandler : public Handler {
 public:
  // dir must be absolute and exist; split >= 1; keep >= 1; clock (not owned, may be null for
  // the wall clock) names the rotated files. Starts the compressor thread. Use RotatedHandler.
  rotatedHandler(std::string dir, int64_t split, int keep, const sys::Clock* clock);
  // Lets the compressor finish the paths already handed over, stops it and closes the open
  // files. Records must no longer be emitted to this handler.
  ~rotatedHandler() override;
  rotatedHandler(const rotatedHandler&) = delete;
  rotatedHandler& operator=(const rotatedHandler&) = delete;

  // Writes the record to the file of its base name ("basename" attribute if it is one line of
  // text that is not blank, else "log"; the attribute is removed), then rotates that file if
  // it has reached split bytes. Holds the handler's mutex throughout; never throws. Failures
  // are reported by onErr and drop the record (open) or leave the file in place (rotate).
  void Emit(LogItem& item) override;

  // Blocks until every rotated path handed over so far has been compressed and pruned.
  void WaitIdle();

  const std::string& dir() const { return dir_; }
  int64_t split() const { return split_; }
  int keep() const { return keep_; }

 private:
  struct OpenFile {
    int fd = -1;
    std::string path;
    int64_t size = 0;  // size at open plus the bytes written since (see rotate)
  };
  struct LastSuffix {
    std::string stamp;  // FormatCompact of the last rotation of this path
    int counter = 0;    // 0 for the plain stamp, n for "_nn"
  };

  // Moves the file aside when it has reached split_. The size is tracked in memory and
  // confirmed with fstat only when it reaches split_, which saves a system call per record;
  // growth by another process appending to the same file is therefore seen late.
  // REQUIRES: mu_ held.
  void rotate(std::map<std::string, OpenFile>::iterator it);
  // A free archive name for path: "<path>.<stamp>", or "<path>.<stamp>_01", "_02" ... when
  // that second is already taken, so names still sort chronologically.
  // REQUIRES: mu_ held.
  std::string RotatedName(const std::string& path);
  // Maps a base name to its file path inside dir_ (sub-directories kept, ".." confined).
  std::string PathFor(const std::string& base) const;

  void CompressorLoop();
  // Compresses every rotated file of path and prunes old archives. Runs on the compressor
  // thread; takes no lock.
  void Compress(const std::string& path);

  const std::string dir_;
  const int64_t split_;
  const int keep_;
  const sys::Clock* clock_;

  std::mutex mu_;                               // held for the whole of each Emit
  std::map<std::string, OpenFile> fhm_;         // guarded by mu_: base name -> open file
  std::map<std::string, LastSuffix> suffixes_;  // guarded by mu_: path -> last archive name
  std::string buf_;                             // guarded by mu_: the record being written

  // Hand-over to the compressor: Emit appends under qmu_ and never waits for the compressor.
  std::mutex qmu_;
  std::condition_variable qcv_;     // signalled when hkch_ grows or stop_ is set
  std::condition_variable idlecv_;  // signalled when the compressor finishes a path
  std::deque<std::string> hkch_;    // guarded by qmu_: rotated paths not yet compressed
  bool busy_ = false;               // guarded by qmu_: the compressor is working on a path
  bool stop_ = false;               // guarded by qmu_
  std::thread compressor_;
};

// The result of RotatedHandler: the handler, or the error that prevented it.
struct RotatedResult {
  std::shared_ptr<rotatedHandler> handler;
  std::exception_ptr error;
};

// Builds the rotating sink: makes dir absolute and creates it with its parents (mode 0777
// before the umask); a split below 1 becomes 10 MiB, a keep below 1 becomes 10; starts the
// compressor. On failure returns a null handler and the error (a std::system_error). Never
// throws. clock: time source for the archive names (null: the wall clock).
RotatedResult RotatedHandler(const std::string& dir, int64_t split, int keep, const sys::Clock* clock = nullptr);

// Gzips src into dst (created or truncated, mode 0666 before the umask) at compression
// level 1. Throws std::system_error (or std::runtime_error for zlib faults); on failure a
// partial dst is removed.
void GzipFile(const std::string& src, const std::string& dst);

}  // namespace kelog

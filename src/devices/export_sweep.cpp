/*
 * Deletes export archives left unfetched: SweepUnfetchedExports collects matching regular files
 * older than the link lifetime, then removes them, and MakeExportSweep runs one such sweep per
 * worker pass.
 */
#include "devices/export_sweep.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "common/worker.h"
#include "devices/device_export.h"
#include "kelog/kelog.h"
#include "sys/file.h"

namespace devices {

namespace fs = std::filesystem;

int SweepUnfetchedExports(const std::string& media_dir, int64_t ttl_sec, sys::TimePoint now) {
  const int64_t now_sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::vector<std::string> old;
  std::error_code ec;
  // The error_code overloads end the loop on a listing error instead of throwing, and the error is
  // raised after the loop.
  for (fs::directory_iterator it(media_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(kExportArchiveMark) == std::string::npos || !name.ends_with(".zip")) continue;
    struct stat st {};
    // lstat does not follow links, so a symlink with a matching name is skipped.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The file must be strictly older: with now_sec 1000 and ttl_sec 600, an mtime of 400 is kept
    // and 399 is removed.
    if (now_sec - static_cast<int64_t>(st.st_mtime) > ttl_sec) old.push_back(name);
  }
  if (ec) throw kelog::Error("device exports: list " + media_dir + ": " + ec.message());
  int removed = 0;
  // Deleting only after listing ends keeps the directory unchanged while it is iterated.
  for (const std::string& name : old) {
    std::error_code rec;
    if (fs::remove(sys::JoinPath(media_dir, name), rec)) {
      ++removed;
      kelog::Log("device export {{file}} removed, not fetched within {{ttl}} s", {"file", name, "ttl", ttl_sec});
    } else if (rec) {
      kelog::Log("device export {{file}} not removed: {{error}}", {"file", name, "error", rec.message()});
    }
  }
  return removed;
}

std::unique_ptr<common::WorkerLoop> MakeExportSweep(const DevicesSettings& settings, const sys::Clock& clock,
                                                   sys::Sleeper& sleeper) {
  // settings is copied into the pass, while clock is held by reference.
  auto pass = [settings, &clock] {
    const int removed = SweepUnfetchedExports(settings.media_path, settings.link_ttl_sec, clock.Now());
    return common::PassResult::Good(kExportSweepPause, removed);
  };
  return std::make_unique<common::WorkerLoop>(common::WorkerOptions{"export_sweep", {}}, pass, clock, sleeper);
}

void startExportSweep(const DevicesSettings& settings) {
  common::StartWorker(common::group::kCleanup, MakeExportSweep(settings, sys::RealClock(), sys::RealSleeper()));
}

}  // namespace devices

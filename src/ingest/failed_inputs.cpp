/*
 * Keeps inputs that cannot be ingested in a directory bounded by size. MoveToFailed renames each
 * existing path into store.dir with a millisecond prefix and then calls PruneFailed. PruneFailed
 * lists the regular files and sorts them by name. It deletes from the front until the total fits
 * store.max_bytes. Name order equals age order only while the numeric prefixes have equal length.
 */
#include "ingest/failed_inputs.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "kelog/kelog.h"
#include "sys/file.h"

namespace ingest {

namespace fs = std::filesystem;

std::vector<std::string> MoveToFailed(const FailedStore& store, const std::vector<std::string>& paths, int64_t now_ms) {
  std::vector<std::string> moved;
  sys::MkdirAll(store.dir, 0755);
  for (const std::string& path : paths) {
    std::error_code ec;
    // symlink_status is used, so a dangling symlink still counts and is moved itself. A path that
    // is absent, or whose status cannot be read, is skipped.
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    // 13 digits until the year 2286, so names sort by time.
    const fs::path target = fs::path(store.dir) / (std::to_string(now_ms) + "-" + fs::path(path).filename().string());
    // A rename fails with EXDEV across file systems; the fallback copies, replacing a target of
    // the same name, and then removes the source.
    fs::rename(path, target, ec);
    if (ec == std::errc::cross_device_link) {
      ec.clear();
      fs::copy_file(path, target, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::remove(path, ec);
    }
    // If the copy succeeded but the removal failed, this raises while the copy already sits in
    // store.dir.
    if (ec) throw kelog::Error("move " + path + " to " + target.string() + ": " + ec.message());
    moved.push_back(target.string());
  }
  PruneFailed(store);
  return moved;
}

int PruneFailed(const FailedStore& store) {
  struct Entry {
    std::string name;
    uint64_t size;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  std::error_code ec;
  // An error ends the listing; the check below then logs it and returns 0, so a partial listing
  // never drives deletions.
  for (fs::directory_iterator it(store.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // Directories and files whose size cannot be read are neither counted nor removed.
    if (!it->is_regular_file(sec)) continue;
    const uint64_t size = it->file_size(sec);
    if (sec) continue;
    entries.push_back({it->path().filename().string(), size});
    total += size;
  }
  if (ec) {
    kelog::Log("failed inputs: cannot list {{dir}}: {{error}}", {"dir", store.dir, "error", ec.message()});
    return 0;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  int removed = 0;
  for (const Entry& e : entries) {
    // Budget 100 with sizes 60, 50 and 30 (140 in all): the first removal leaves 80, so the loop
    // stops.
    if (total <= store.max_bytes) break;
    const fs::path p = fs::path(store.dir) / e.name;
    // fs::remove returns false without an error when the file is already gone; then the total
    // stays the same and the loop goes on.
    if (fs::remove(p, ec)) {
      total -= e.size;
      ++removed;
      kelog::Log("failed inputs: {{name}} removed, the directory holds more than {{max}} bytes",
                 {"name", e.name, "max", static_cast<int64_t>(store.max_bytes)});
    } else if (ec) {
      kelog::Log("failed inputs: cannot remove {{path}}: {{error}}", {"path", p.string(), "error", ec.message()});
    }
  }
  return removed;
}

}  // namespace ingest

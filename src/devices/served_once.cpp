/*
 * Hands each export archive out at most once and later clears the copies that were handed out.
 * ClaimOnce moves a regular file into the .served directory of the media directory under a random
 * name. The rename sets the inode change time, which then dates the claim. SweepClaimed compares
 * that time with now minus the grace to decide what to remove.
 */
#include "devices/served_once.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "kelog/error.h"
#include "kelog/kelog.h"
#include "sys/crypto.h"
#include "sys/file.h"

namespace devices {

namespace fs = std::filesystem;

std::optional<std::string> ClaimOnce(const std::string& path, const std::string& media_dir) {
  struct stat st {};
  // lstat, not stat, is used, so a symbolic link is refused rather than followed.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::string dir = sys::JoinPath(media_dir, kServedDir);
  try {
    sys::MkdirAll(dir, 0700);
  } catch (const std::exception& e) {
    throw kelog::Error(std::string("claim: ") + e.what());
  }
  const std::string to = sys::JoinPath(dir, sys::RandomHex(16) + ".zip");
  if (std::rename(path.c_str(), to.c_str()) != 0) {
    if (errno == ENOENT) return std::nullopt;  // another request was faster
    throw kelog::Error("claim " + path + ": " + std::strerror(errno));
  }
  return to;
}

void SweepClaimed(const std::string& media_dir, sys::TimePoint now, std::chrono::seconds grace) {
  const std::string dir = sys::JoinPath(media_dir, kServedDir);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  const auto cutoff = now - grace;
  // An error while iterating ends the loop and is logged once below instead of being raised.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;  // removed by a concurrent sweep
    sys::TimePoint changed{std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)};
    // A file whose change time equals the cutoff is still kept; only older claims are removed.
    if (changed >= cutoff) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
    if (rm) kelog::Log("resource: cannot remove served archive {{f}}: {{error}}", {"f", it->path().string(), "error", rm.message()});
  }
  if (ec) kelog::Log("resource: sweep of {{dir}}: {{error}}", {"dir", dir, "error", ec.message()});
}

}  // namespace devices

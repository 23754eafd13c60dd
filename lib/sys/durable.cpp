/*
 * Makes file changes durable by fsyncing files and their directories, throwing std::system_error
 * that names the failed step and the path. WriteFileDurably chains write, fsync, close, rename and
 * a parent sync. CrashPoint lets tests kill the process between such steps.
 */
#include "sys/durable.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "sys/crypto.h"
#include "sys/file.h"

namespace sys {

namespace {
[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + path);
}
}  // namespace

void SyncPath(const std::string& path) {
  // O_RDONLY is enough for fsync and also opens directories, which SyncParentDir needs.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) Fail("open", path, errno);
  if (::fsync(fd.get()) != 0) Fail("sync", path, errno);
  if (int err = fd.Close()) Fail("close", path, err);
}

void SyncParentDir(const std::string& path) { SyncPath(DirName(path)); }

void RenameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) Fail("rename " + from + " to", to, errno);
  SyncParentDir(to);
}

void WriteFileDurably(const std::string& path, std::string_view data, mode_t mode, const std::string& tmp_name) {
  const bool fresh = tmp_name.empty();
  const std::string tmp = fresh ? path + ".tmp-" + RandomHex(6) : tmp_name;
  // A fresh name is opened with O_EXCL, so an existing file is never reused; a given tmp is
  // truncated instead.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | (fresh ? O_EXCL : O_TRUNC) | O_CLOEXEC, mode));
  if (fd.get() < 0) Fail("open", tmp, errno);
  auto fail = [&](const std::string& what, int err) {
    fd.Close();
    ::unlink(tmp.c_str());
    Fail(what, tmp, err);
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      // write may be interrupted or may write only part of the data; the loop retries and resumes
      // at off.
      if (errno == EINTR) continue;
      fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so the name never points at data that is not yet on
  // disk.
  if (::fsync(fd.get()) != 0) fail("sync", errno);
  // This does not go through fail, because the descriptor is already closed here and fail would
  // close it again.
  if (int err = fd.Close()) {
    ::unlink(tmp.c_str());
    Fail("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved first because unlink may change it.
    int err = errno;
    ::unlink(tmp.c_str());
    Fail("rename " + tmp + " to", path, err);
  }
  SyncParentDir(path);
}

void CrashPoint(std::string_view name) {
  // Read once, so a later change to the environment is not seen.
  static const std::string armed = [] {
    const char* v = std::getenv("RANVEL_CRASH_AT");
    return std::string(v ? v : "");
  }();
  if (!armed.empty() && armed == name) ::raise(SIGKILL);
}

}  // namespace sys

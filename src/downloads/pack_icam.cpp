/*
 * Copies camera resource files into a package work directory. CopyCameraResources picks rows from
 * resource or ext_resource by zorid and imei, checks each id with PlainName, and copies the file
 * at its hash path with CopyResourceFile. CopyResourceFile tries copy_file_range first and falls
 * back to read and write, and Fd closes descriptors on every exit. Missing files and unusable ids
 * are counted and passed over; other failing system calls raise CopyError with their errno.
 */
#include "downloads/pack_icam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/media.h"
#include "kelog/kelog.h"
#include "sqlet/sqlet.h"
#include "sys/file.h"

namespace downloads {

namespace {

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Keeps errno in the CopyError so that the caller can tell a machine fault from a fault of one
// file.
[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw CopyError("copy: " + what + " " + path + ": " + std::strerror(err), err);
}

bool PlainName(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

}  // namespace

bool CopyResourceFile(const std::string& src, const std::string& dst) {
  Fd in;
  in.fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) {
    // A missing file, or a path component that is not a directory, is the only open failure
    // reported as false.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    Fail("open", src, errno);
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) Fail("stat", src, errno);
  if (!S_ISREG(st.st_mode)) throw kelog::Error("copy: " + src + " is not a regular file");
  Fd out;
  out.fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out.fd < 0) Fail("create", dst, errno);

  // The kernel copies without passing the bytes through user space where it can; a file
  // system that cannot (or an old kernel) gets the plain read/write loop.
  bool plain = false;
  for (;;) {
    // Asks for up to 1 GiB per call: 0 means end of input, and a positive count loops to copy the
    // rest.
    ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors mean the kernel cannot copy between these files, not that a disk failed, so the
    // plain loop takes over.
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
      plain = true;
      break;
    }
    Fail("copy to", dst, errno);
  }
  if (plain) {
    // copy_file_range advances both offsets together, so this carries on where it stopped.
    std::vector<char> buf(1 << 17);
    for (;;) {
      ssize_t n = ::read(in.fd, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        Fail("read", src, errno);
      }
      // write may accept fewer bytes than asked, so this repeats until the whole chunk is written.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out.fd, buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          Fail("write", dst, errno);
        }
        off += w;
      }
    }
  }
  // The descriptor is taken from Fd before closing it, so the destructor never closes it a second
  // time. close can report a deferred write error, which raises.
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) Fail("close", dst, errno);
  return true;
}

CopyTally CopyCameraResources(sqlet::Operator& db, int64_t zorid, const std::string& imei,
                              const std::string& dst_root, const std::string& dir) {
  sqlet::Rows rows;
  // A nonzero zorid is treated as a camera only when the device table holds it; otherwise imei
  // selects partner resources.
  if (zorid != 0) {
    auto n = db.QueryRow("SELECT count(*) AS n FROM device WHERE zorid=?", {zorid});
    if (n && n->Int("n") > 0) {
      rows = db.Query("SELECT id,zorid FROM resource WHERE zorid=?", {zorid});
    } else {
      rows = db.Query("SELECT id,imei FROM ext_resource WHERE imei=?", {imei});
    }
  } else if (!imei.empty()) {
    rows = db.Query("SELECT id,imei FROM ext_resource WHERE imei=?", {imei});
  } else {
    rows = db.Query("SELECT id,zorid FROM resource");
  }
  CopyTally tally;
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    std::string id = r.Str("id");
    // Returning true keeps the fetch going past refused and missing resources.
    if (!PlainName(id)) {
      ++tally.refused;
      kelog::Log("download: resource id {{id}} is not a file name; passed over", {"id", id});
      return true;
    }
    if (CopyResourceFile(sys::JoinPath(dst_root, base::HashPath(id)), sys::JoinPath(dir, id))) {
      ++tally.copied;
    } else {
      ++tally.missing;
    }
    return true;
  });
  return tally;
}

}  // namespace downloads

/*
 * Wraps POSIX file calls that retry after EINTR and raise kelog::Error with ErrnoText messages.
 * DecompressSingleFile drives zlib's gzip inflate in 64 KiB chunks through Inflater, which owns
 * the stream state and the parsed header. It creates the output only once the first header is
 * parsed and checks UnpackLimits after every inflate call. The remaining routines prepare a
 * private working directory, read whole files, copy bytes without truncating, and decode
 * little-endian integers.
 */
#include "common/file_routines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "kelog/kelog.h"
#include "sys/crypto.h"
#include "sys/file.h"

namespace common {

namespace {

constexpr size_t kChunk = 64 * 1024;

// Reads up to n bytes; returns the count (0 at end of file). Raises on a read error.
size_t ReadSome(int fd, char* buf, size_t n, const std::string& path) {
  // Only EINTR is retried; any other read failure raises with the path.
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) throw kelog::Error(ErrnoText("read", path, errno));
  }
}

void WriteAll(int fd, const char* buf, size_t n, const std::string& path) {
  // write may take fewer bytes than asked, so the loop advances the buffer until all n bytes are
  // out.
  while (n > 0) {
    ssize_t put = ::write(fd, buf, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw kelog::Error(ErrnoText("write", path, errno));
    }
    buf += put;
    n -= static_cast<size_t>(put);
  }
}

// inflate state for gzip members only; released on scope exit.
class Inflater {
 public:
  Inflater() {
    std::memset(&zs_, 0, sizeof zs_);
    std::memset(&header_, 0, sizeof header_);
    // 16 + MAX_WBITS makes zlib accept gzip framing only and parse its header.
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) throw kelog::Error("gzip: cannot initialise zlib");
    // Registered before the first inflate, so zlib fills header_ and HeaderDone and HeaderTime can
    // read it.
    inflateGetHeader(&zs_, &header_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() { inflateEnd(&zs_); }

  z_stream& zs() { return zs_; }
  bool HeaderDone() const { return header_.done == 1; }
  uLong HeaderTime() const { return header_.time; }
  // Starts the next member; its header is not kept (only the first member's time counts).
  void NextMember() { inflateReset(&zs_); }

 private:
  z_stream zs_;
  gz_header header_;
};

}  // namespace

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return dir && *dir ? dir : "/tmp";
}

void MakePrivateDir(const std::string& path) {
  if (path.empty()) throw kelog::Error("private directory: no path");
  sys::MkdirAll(sys::DirName(path), 0755);
  // EEXIST is accepted so an existing entry is reused, but only after the checks below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw kelog::Error(ErrnoText("mkdir", path, errno));
  struct stat st {};
  // lstat rather than stat, so a symbolic link at path is seen as a link and fails the directory
  // test.
  if (::lstat(path.c_str(), &st) != 0) throw kelog::Error(ErrnoText("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) throw kelog::Error("private directory " + path + " is not a directory");
  if (st.st_uid != ::geteuid()) throw kelog::Error("private directory " + path + " belongs to another user");
  if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    throw kelog::Error(ErrnoText("chmod", path, errno));
  }
  std::error_code ec;
  // The error_code overloads end the loop on a listing failure, which is raised after it; each
  // entry is removed with all its contents.
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rec;
    std::filesystem::remove_all(it->path(), rec);
    if (rec) throw kelog::Error("remove " + it->path().string() + ": " + rec.message());
  }
  if (ec) throw kelog::Error("list " + path + ": " + ec.message());
}

std::string DecompressSingleFile(const std::string& archive, const std::string& dir, const std::string& name,
                                 const UnpackLimits& limits) {
  if (name.empty()) throw kelog::Error("target file name can not be empty");
  // With these refused, out_path always names an entry directly inside dir.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." || name == "..") {
    throw kelog::Error("target file name must be a single path element: " + name);
  }
  sys::UniqueFd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw kelog::Error("failed to open tar file: " + ErrnoText("open", archive, errno));
  struct stat st {};
  // The archive's mode bits become the output's mode.
  if (::fstat(in.get(), &st) != 0) throw kelog::Error(ErrnoText("stat", archive, errno));

  std::string out_path = (dir.empty() ? std::string(".") : dir) + "/" + name;
  uint64_t read_total = 0;     // compressed bytes read from the archive
  uint64_t written_total = 0;  // bytes written to the output
  Inflater inf;
  z_stream& zs = inf.zs();
  std::string inbuf(kChunk, '\0'), outbuf(kChunk, '\0');
  std::unique_ptr<sys::UniqueFd> out;
  bool member_open = true;  // inside a member (its header or data not yet ended)
  bool eof = false;
  for (;;) {
    // New input is read only once inflate has taken all of the previous chunk; read_total counts
    // every byte read.
    if (zs.avail_in == 0 && !eof) {
      size_t got = ReadSome(in.get(), inbuf.data(), inbuf.size(), archive);
      read_total += got;
      if (got == 0) {
        eof = true;
      } else {
        zs.next_in = reinterpret_cast<Bytef*>(inbuf.data());
        zs.avail_in = static_cast<uInt>(got);
      }
    }
    // After a member ends, further input starts another member whose output is appended to the
    // same file. A clean end is seen only after a read has returned 0.
    if (!member_open) {
      if (zs.avail_in == 0 && eof) break;  // clean end after the last member
      inf.NextMember();
      member_open = true;
    }
    // The message names the header when no header has been parsed yet and no output exists.
    if (zs.avail_in == 0 && eof) {
      // Input ended inside a member (header or data).
      throw kelog::Error(inf.HeaderDone() || out ? "unexpected EOF" : "gzip: invalid header: unexpected EOF");
    }
    zs.next_out = reinterpret_cast<Bytef*>(outbuf.data());
    zs.avail_out = static_cast<uInt>(outbuf.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    // Z_BUF_ERROR only means no progress was possible without more input, so the loop reads on
    // rather than failing.
    bool failed = rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR;
    if (failed && !out && !inf.HeaderDone()) {
      throw kelog::Error(std::string("gzip: invalid header: ") + (zs.msg ? zs.msg : "zlib error"));
    }
    // The output exists as soon as the first header was read, also when the data then fails.
    if (!out && inf.HeaderDone()) {
      // Opened once for all members; O_EXCL|O_NOFOLLOW refuses anything already at out_path.
      int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
      if (fd < 0) throw kelog::Error(ErrnoText("open", out_path, errno));
      out = std::make_unique<sys::UniqueFd>(fd);
    }
    size_t produced = outbuf.size() - zs.avail_out;
    written_total += produced;
    // The compressed bytes inflate has taken so far (what is read but not yet taken is not).
    const uint64_t consumed = read_total - zs.avail_in;
    std::string over;
    if (written_total > limits.max_bytes) {
      over = "unpacks to more than " + std::to_string(limits.max_bytes) + " bytes";
    } else if (written_total > limits.ratio_from && written_total > limits.max_ratio * consumed) {
      over = "unpacks to more than " + std::to_string(limits.max_ratio) + " times its compressed size (" +
             std::to_string(written_total) + " bytes from " + std::to_string(consumed) + ")";
    }
    if (!over.empty()) {
      // The output is closed before it is unlinked, so no open descriptor is left to the removed
      // file.
      out.reset();
      ::unlink(out_path.c_str());
      throw UnpackLimitError(archive + " " + over);
    }
    // Output bytes imply a parsed header, so out is set whenever produced is above 0.
    if (produced > 0) WriteAll(out->get(), outbuf.data(), produced, out_path);
    // What inflate produced before the error is written first, so the partial output holds it.
    if (failed) throw kelog::Error(std::string("gzip: ") + (zs.msg ? zs.msg : "zlib error"));
    if (rc == Z_STREAM_END) member_open = false;
  }
  if (!out) throw kelog::Error("gzip: invalid header: unexpected EOF");  // empty archive
  if (int err = out->Close(); err != 0) throw kelog::Error(ErrnoText("close", out_path, err) + " (" + out_path + ")");
  // A time of 0 means the header carries none, and the file keeps its current times.
  if (uLong t = inf.HeaderTime(); t != 0) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (::utimensat(AT_FDCWD, out_path.c_str(), times, 0) != 0) {
      throw kelog::Error(ErrnoText("chtimes", out_path, errno));
    }
  }
  return out_path;
}

std::string ErrnoText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

std::string ReadAll(int fd, const std::string& path) {
  std::string data;
  struct stat st {};
  // The reserve uses the size of regular files only; other descriptors just grow the string as
  // data arrives.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[kChunk];
  while (size_t got = ReadSome(fd, buf, sizeof buf, path)) data.append(buf, got);
  return data;
}

bool Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR, where a path component is a file, also means absent.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw kelog::Error(ErrnoText("stat", path, errno));
}

std::string ReadFileToBytes(const std::string& path) {
  sys::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw kelog::Error(ErrnoText("open", path, errno));
  return ReadAll(in.get(), path);
}

void CopyFile(const std::string& src, const std::string& dst) {
  sys::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw kelog::Error(ErrnoText("open", src, errno));
  // Without O_TRUNC, bytes of a longer existing dst past src's length remain.
  sys::UniqueFd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0777));
  if (out.get() < 0) throw kelog::Error(ErrnoText("open", dst, errno));
  char buf[kChunk];
  while (size_t got = ReadSome(in.get(), buf, sizeof buf, src)) WriteAll(out.get(), buf, got, dst);
  // dst is closed and checked first, so a write error reported at close is raised.
  if (int err = out.Close(); err != 0) throw kelog::Error(ErrnoText("close", dst, err));
  if (int err = in.Close(); err != 0) throw kelog::Error(ErrnoText("close", src, err));
}

std::int64_t BytesToInt(std::string_view b) {
  auto u = [&](size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])); };
  if (b.size() == 1) return static_cast<std::int64_t>(u(0));
  // For example, bytes 0x34 0x12 give 0x1234 = 4660.
  if (b.size() == 2) return static_cast<std::int64_t>(u(0) | u(1) << 8);
  if (b.size() >= 8) {
    std::uint64_t v = 0;
    // Only the first eight bytes count; a value with the top bit of the eighth byte set comes out
    // negative.
    for (size_t i = 0; i < 8; ++i) v |= u(i) << (8 * i);
    return static_cast<std::int64_t>(v);
  }
  // Lengths 0 and 3 to 7 end here.
  throw kelog::Error("BytesToInt: cannot convert " + std::to_string(b.size()) + " bytes to an integer");
}

}  // namespace common

/*
 * Writes each log record to an append-only file chosen by the record's base name under one
 * directory, and moves a file aside under a timestamped name once it reaches the split size. Emit
 * runs under mu_, which guards the open-file map (fhm_), the last-suffix map and the reused
 * buffer. Rotated paths are handed to one background thread through hkch_ under qmu_. For each
 * path, that thread gzips every uncompressed rotated file sharing the base name and deletes the
 * oldest archives. WaitIdle waits for that queue to drain, and RotatedHandler builds the sink,
 * returning any error as a value.
 */
#include "kelog/rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>
#include <vector>

#include "sys/file.h"
#include "sys/time.h"

namespace kelog {

namespace {
// The message is the action and the path, for example "open /var/log/x", and err supplies the
// errno text.
std::system_error SysError(const std::string& what, const std::string& path, int err) {
  return std::system_error(err, std::generic_category(), what + " " + path);
}

// Writes all of data; returns 0 or the errno of the failed write. *written (if given) gets
// the number of bytes that did reach the file.
int WriteAll(int fd, std::string_view data, size_t* written = nullptr) {
  // A short write is continued from the first unwritten byte, and EINTR retries the same call, so
  // only a real error stops the loop early.
  size_t total = 0;
  int err = 0;
  while (total < data.size()) {
    ssize_t n = ::write(fd, data.data() + total, data.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    total += static_cast<size_t>(n);
  }
  if (written) *written = total;
  return err;
}

// Holds a record's exclusive lock for a scope.
class ItemLock {
 public:
  // Item attributes are read or changed only while this lock is held, and the destructor releases
  // it on every exit path, including exceptions.
  explicit ItemLock(LogItem& item) : item_(item) { item_.Lock(); }
  ~ItemLock() { item_.Unlock(); }
  ItemLock(const ItemLock&) = delete;
  ItemLock& operator=(const ItemLock&) = delete;

 private:
  LogItem& item_;
};

bool Exists(const std::string& path) {
  struct stat st;
  // lstat counts a dangling symlink as an existing name, so RotatedName never picks such a name
  // for an archive.
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsBlank(std::string_view s) {
  // An empty string has no non-space character and counts as blank, so it falls back to "log".
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

std::string AbsoluteDir(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return sys::CleanPath(dir);
  std::string cwd(4096, '\0');
  // getcwd fails with ERANGE when the buffer is too small, so the buffer doubles until it fits;
  // any other errno is reported.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) throw SysError("getcwd for", dir, errno);
    cwd.resize(cwd.size() * 2);
  }
  // Trims the buffer at the terminating NUL that getcwd wrote.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return sys::JoinPath(cwd, dir);
}
}  // namespace

void GzipFile(const std::string& src, const std::string& dst) {
  sys::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw SysError("open", src, errno);
  sys::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) throw SysError("create", dst, errno);
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper; level 1 is the fastest.
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::unlink(dst.c_str());
    throw std::runtime_error("gzip init failed for " + dst);
  }
  // The 64 KiB input and output buffers are reused for every read and deflate round.
  std::vector<unsigned char> ibuf(1 << 16), obuf(1 << 16);
  // Frees the zlib state and removes the partial archive before rethrowing, so no failure path
  // leaves a half-written dst behind.
  auto fail = [&](std::exception_ptr e) {
    deflateEnd(&zs);
    ::unlink(dst.c_str());
    std::rethrow_exception(e);
  };
  bool eof = false;
  while (!eof) {
    ssize_t n = ::read(in.get(), ibuf.data(), ibuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::make_exception_ptr(SysError("read", src, errno)));
    }
    // A zero-byte read marks end of input, and this last pass calls deflate with Z_FINISH to write
    // the gzip trailer.
    eof = n == 0;
    zs.next_in = ibuf.data();
    zs.avail_in = static_cast<uInt>(n);
    int rc;
    do {
      zs.next_out = obuf.data();
      zs.avail_out = static_cast<uInt>(obuf.size());
      rc = deflate(&zs, eof ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) fail(std::make_exception_ptr(std::runtime_error("gzip failed for " + dst)));
      size_t have = obuf.size() - zs.avail_out;
      if (int err = WriteAll(out.get(), std::string_view(reinterpret_cast<char*>(obuf.data()), have)))
        fail(std::make_exception_ptr(SysError("write", dst, err)));
    } while (zs.avail_out == 0 || (eof && rc != Z_STREAM_END));
  }
  deflateEnd(&zs);
  // A close error can mean buffered data was lost, so the archive is deleted rather than kept.
  if (int err = out.Close()) {
    ::unlink(dst.c_str());
    throw SysError("close", dst, err);
  }
}

rotatedHandler::rotatedHandler(std::string dir, int64_t split, int keep, const sys::Clock* clock)
    : dir_(std::move(dir)), split_(split), keep_(keep), clock_(clock ? clock : &sys::RealClock()) {
  // The thread is started last, after every member it reads has been initialised.
  compressor_ = std::thread([this] { CompressorLoop(); });
}

rotatedHandler::~rotatedHandler() {
  {
    std::lock_guard<std::mutex> l(qmu_);
    // stop_ is set under qmu_ so the compressor's wait predicate cannot miss it. The loop returns
    // only when the queue is empty, so join also waits for paths already queued.
    stop_ = true;
  }
  qcv_.notify_all();
  compressor_.join();
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [base, f] : fhm_) ::close(f.fd);
  fhm_.clear();
}

std::string rotatedHandler::PathFor(const std::string& base) const {
  // Cleaning "/" + base drops any leading "..", so the file stays inside dir_.
  std::string rel = sys::CleanPath("/" + base).substr(1);
  if (rel.empty()) rel = "log";
  return sys::JoinPath(dir_, rel);
}

void rotatedHandler::Emit(LogItem& item) {
  // The lock is held for the whole call, so records from different threads never interleave within
  // a file and fhm_ stays consistent with rotation.
  std::lock_guard<std::mutex> l(mu_);
  try {
    std::string base = "log";
    {
      ItemLock il(item);
      auto b = item.Attr.find(kBasenameKey);
      if (b != item.Attr.end()) {
        // A non-string value, or a blank string, keeps the default "log".
        if (const auto* s = std::get_if<std::string>(&b->second); s != nullptr && !IsBlank(*s)) base = *s;
      }
    }

    auto it = fhm_.find(base);
    // Files are opened lazily on the first record for a base name. A failed open is not cached, so
    // the next record retries it.
    if (it == fhm_.end()) {
      std::string path = PathFor(base);
      try {
        sys::MkdirAll(sys::DirName(path), 0777);
      } catch (const std::exception& e) {
        detail::onErr(e.what());
        return;
      }
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) {
        detail::onErr(SysError("open", path, errno).what());
        return;
      }
      struct stat st;
      // Starts from the file's existing size, so a file left by an earlier run counts toward
      // split. If fstat fails, the size starts at 0.
      int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
      it = fhm_.emplace(base, OpenFile{fd, std::move(path), size}).first;
    }

    {
      ItemLock il(item);
      // The routing attribute is removed before Flush, so it is never written into the record.
      if (auto b = item.Attr.find(kBasenameKey); b != item.Attr.end()) item.Attr.erase(b);
    }

    StringWriter w;
    // Swapping buf_ in and back out keeps its capacity across records.
    std::swap(w.mutable_str(), buf_);  // reuse the buffer's capacity across records
    w.mutable_str().clear();
    item.Flush(w);
    size_t written = 0;
    WriteAll(it->second.fd, w.str(), &written);  // a write error is ignored, as a flush error is
    // Adds only the bytes that reached the file, so a partial write still keeps the tracked size
    // accurate.
    it->second.size += static_cast<int64_t>(written);
    std::swap(w.mutable_str(), buf_);

    // Rotation runs after the write, so the record that reaches split is the last one in the
    // archive.
    rotate(it);
  } catch (const std::exception& e) {
    detail::onErr(e.what());
  }
}

std::string rotatedHandler::RotatedName(const std::string& path) {
  std::string stamp = sys::FormatCompact(clock_->Now());
  LastSuffix& last = suffixes_[path];
  // Continues from the counter last used for this path in the same second. For example, after
  // "x.S" the next name starts probing at "x.S_01".
  int counter = last.stamp == stamp ? last.counter + 1 : 0;
  std::string name;
  while (true) {
    name = path + "." + stamp;
    if (counter > 0) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "_%02d", counter);
      name += buf;
    }
    // Both the plain name and its ".gz" form must be free, so an archive from an earlier run is
    // never overwritten.
    if (!Exists(name) && !Exists(name + ".gz")) break;
    ++counter;
  }
  last.stamp = stamp;
  last.counter = counter;
  return name;
}

void rotatedHandler::rotate(std::map<std::string, OpenFile>::iterator it) {
  OpenFile& f = it->second;
  if (f.size < split_) return;
  struct stat st;
  if (::fstat(f.fd, &st) != 0) {
    detail::onErr(SysError("stat", f.path, errno).what());
    return;
  }
  f.size = static_cast<int64_t>(st.st_size);  // the file may have been truncated meanwhile
  if (f.size < split_) return;
  // Rename before closing: if the rename fails, the file is still open and stays in use.
  std::string target = RotatedName(f.path);
  if (::rename(f.path.c_str(), target.c_str()) != 0) {
    detail::onErr(SysError("rename", f.path, errno).what());
    return;
  }
  if (::close(f.fd) != 0) detail::onErr(SysError("close", target, errno).what());
  // The path is moved out before erase, because erase destroys f.
  std::string path = std::move(f.path);
  // Dropping the entry makes the next record for this base name open a new file at the original
  // path.
  fhm_.erase(it);
  {
    std::lock_guard<std::mutex> l(qmu_);
    // The original path is queued, not the archive name. The compressor finds every rotated file
    // of that base by prefix.
    hkch_.push_back(std::move(path));
  }
  qcv_.notify_one();
}

void rotatedHandler::WaitIdle() {
  std::unique_lock<std::mutex> l(qmu_);
  // Both conditions are needed, because a path leaves hkch_ before it is compressed.
  idlecv_.wait(l, [this] { return hkch_.empty() && !busy_; });
}

void rotatedHandler::CompressorLoop() {
  while (true) {
    std::string path;
    {
      std::unique_lock<std::mutex> l(qmu_);
      qcv_.wait(l, [this] { return stop_ || !hkch_.empty(); });
      if (hkch_.empty()) return;  // stop_ set and nothing left
      path = std::move(hkch_.front());
      hkch_.pop_front();
      // busy_ is set in the same critical section as the pop, so WaitIdle never sees an empty
      // queue while a path is in flight.
      busy_ = true;
    }
    try {
      Compress(path);
    } catch (const std::exception& e) {
      detail::onErr(e.what());
    }
    {
      std::lock_guard<std::mutex> l(qmu_);
      busy_ = false;
    }
    idlecv_.notify_all();
  }
}

void rotatedHandler::Compress(const std::string& path) {
  std::string dir = sys::DirName(path);
  std::string prefix = sys::BaseName(path) + ".";
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      // The prefix is the base name plus ".", and the name must be longer than it. So "log" itself
      // never matches, while "log.S" and "log.S.gz" do.
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) names.emplace_back(name);
    }
    ::closedir(d);
  }  // a listing error gives an empty list
  // Sorting puts the uncompressed files in time order, so they are gzipped oldest first.
  std::sort(names.begin(), names.end());

  std::set<std::string> archives;  // ascending name order is chronological
  for (const std::string& name : names) {
    std::string full = sys::JoinPath(dir, name);
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
      archives.insert(full);
      continue;
    }
    struct stat st;
    // lstat skips symlinks, directories and entries that have vanished since the listing.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    try {
      GzipFile(full, full + ".gz");
    } catch (const std::exception& e) {
      detail::onErr(e.what());
      continue;  // left in place; the next rotation of this base name retries it
    }
    if (::unlink(full.c_str()) != 0) detail::onErr(SysError("remove", full, errno).what());
    archives.insert(full + ".gz");
  }
  // Pruning stops below keep, so at most keep-1 archives remain. With keep 10, nine remain; with
  // keep 1, every archive is deleted.
  while (archives.size() >= static_cast<size_t>(keep_)) {
    const std::string& oldest = *archives.begin();
    // ENOENT is tolerated, because a file already removed needs no report.
    if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) detail::onErr(SysError("remove", oldest, errno).what());
    archives.erase(archives.begin());
  }
}

RotatedResult RotatedHandler(const std::string& dir, int64_t split, int keep, const sys::Clock* clock) {
  // Every exception, including those from MkdirAll and thread creation, comes back as the error
  // field rather than escaping.
  try {
    std::string abs = AbsoluteDir(dir);
    sys::MkdirAll(abs, 0777);
    if (split < 1) split = kDefaultSplit;
    if (keep < 1) keep = kDefaultKeep;
    return RotatedResult{std::make_shared<rotatedHandler>(abs, split, keep, clock), nullptr};
  } catch (...) {
    return RotatedResult{nullptr, std::current_exception()};
  }
}

}  // namespace kelog

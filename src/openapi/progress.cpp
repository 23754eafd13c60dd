#include "openapi/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include "common/file_routines.h"
#include "kelog/error.h"
#include "openapi/messages.h"
#include "sqlet/sqlet.h"
#include "sys/durable.h"

namespace openapi {

namespace {

// The one row of collector_mark the heartbeat collector uses.
constexpr char kSharedMarkName[] = "heartbeat";

}  // namespace

int64_t loadProgress(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    throw kelog::Error(common::ErrnoText("open", path, errno));
  }
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw kelog::Error(common::ErrnoText("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A mark has at most 20 characters; a longer file cannot hold one, so stop reading.
    if (text.size() > 64) break;
  }
  ::close(fd);
  std::optional<int64_t> mark = ParseBase10(text);
  if (!mark) throw kelog::Error("progress mark in " + path + " is not a decimal integer");
  return *mark;
}

void saveProgress(const std::string& path, int64_t mark) {
  try {
    sys::WriteFileDurably(path, std::to_string(mark), 0666, path + ".new");
  } catch (const std::system_error& e) {
    throw kelog::Error(std::string("save progress: ") + e.what());
  }
}

int64_t loadSharedMark(sqlet::Operator& db) {
  std::optional<sqlet::Record> row = db.QueryRow("SELECT mark FROM collector_mark WHERE name = ?", {kSharedMarkName});
  return row ? row->Int("mark") : 0;
}

void saveSharedMark(sqlet::Operator& db, int64_t mark) {
  // One statement, so two writers on different nodes cannot interleave a read and a write;
  // GREATEST keeps the later of the two marks whatever their order.
  db.Exec("INSERT INTO collector_mark (name, mark) VALUES (?, ?) "
          "ON DUPLICATE KEY UPDATE mark = GREATEST(mark, VALUES(mark))",
          {kSharedMarkName, mark});
}

}  // namespace openapi

#include "openapi/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kelog/error.h"
#include "openapi/messages.h"

namespace service {

namespace {

std::string Errno(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

}  // namespace

int64_t loadProgress(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    throw kelog::Error(Errno("open", path, errno));
  }
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw kelog::Error(Errno("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A mark has at most 20 characters; a longer file cannot hold one, so stop reading.
    if (text.size() > 64) break;
  }
  ::close(fd);
  return ParseBase10(text).value_or(0);
}

void saveProgress(const std::string& path, int64_t mark) {
  const std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw kelog::Error(Errno("open", tmp, errno));
  const std::string text = std::to_string(mark);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw kelog::Error(Errno("write", tmp, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw kelog::Error(Errno("close", tmp, errno));
  ::unlink(path.c_str());  // rename replaces it anyway; a failure here changes nothing
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw kelog::Error(Errno("rename", tmp, errno));
}

}  // namespace service

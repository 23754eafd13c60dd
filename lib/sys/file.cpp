/*
 * Provides path and directory helpers built on POSIX calls. UniqueFd closes a descriptor once, and
 * MkdirAll creates missing parents by recursion. The path functions work on text only; DirName and
 * JoinPath pass their results through CleanPath.
 */
#include "sys/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>


namespace sys {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::Close() {
  // errno is read right after close. fd_ is then cleared so the destructor does not close the
  // descriptor again.
  int rc = ::close(fd_) == 0 ? 0 : errno;
  fd_ = -1;
  return rc;
}

namespace {
[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + path);
}
}  // namespace

void MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    Fail("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  // Recursion stops at ".", at "/" or at a path that is its own parent. For "a/b/c" this creates
  // a, then a/b, then a/b/c.
  if (parent != path && parent != "." && parent != "/") MkdirAll(parent, mode);
  // EEXIST is tolerated for an entry that was made after the stat.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) Fail("mkdir", path, errno);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream can fail with errno still zero; ENOENT is reported in that case.
  if (!in) Fail("open", path, errno ? errno : ENOENT);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    // Empty and "." segments vanish, so "//a//b/" gives "/a/b".
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // ".." removes the segment before it. At the root it is dropped ("/../x" gives "/x"). In a
      // relative path with nothing to remove it is kept, so "../../x" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string DirName(std::string_view path) {
  size_t p = path.rfind('/');
  if (p == std::string_view::npos) return ".";
  // Keeping the slash lets "/x" give "/" rather than ".".
  return CleanPath(path.substr(0, p + 1));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  size_t p = path.rfind('/');
  // The size check keeps "/" unchanged; trailing slashes were already stripped, so "a/" gives "a".
  if (p != std::string_view::npos && path.size() > 1) path = path.substr(p + 1);
  return std::string(path);
}

}  // namespace sys

// File and directory helpers. Failures throw std::system_error with the path in the text.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace sys {

// Owns a POSIX file descriptor (negative: none) and closes it when destroyed. Move-less and
// not copyable: it lives in the scope that opened the file.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Closes now; returns 0 or the errno of the failed close. The destructor then does nothing.
  int Close();

 private:
  int fd_;
};

// Creates the directory and its missing parents with the given mode (reduced by the umask).
// An existing directory is fine; an existing non-directory is an error.
void MkdirAll(const std::string& path, mode_t mode);
// Files are replaced whole by WriteFileDurably (sys/durable.h).
// Reads a whole (small) file.
std::string ReadFile(const std::string& path);
bool PathExists(const std::string& path);
// Lexical clean-up of a path as Go's path.Clean does: collapses "//", ".", and "x/.." segments.
std::string CleanPath(std::string_view path);
// Joins and cleans.
std::string JoinPath(std::string_view a, std::string_view b);
// Directory part (everything before the last "/"), cleaned; "." when there is none.
std::string DirName(std::string_view path);
// Final element of the path.
std::string BaseName(std::string_view path);

}  // namespace sys

// A scratch directory for tests.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace support {

// A fresh directory below the system temporary directory (mode 0700, a unique name holding
// label), removed with its contents when the object goes. Not copyable: it belongs to the
// scope or fixture that made it.
class TempDir {
 public:
  explicit TempDir(const std::string& label = "test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("ranvel_" + label + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of rel below the directory.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace support

// Helpers for the kelog tests (not part of the library).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kelog/base.h"
#include "kelog/item.h"

namespace kelog_testing {

// Records every item it is given (copies). Thread-safe.
class CaptureHandler : public kelog::Handler {
 public:
  void Emit(kelog::LogItem& item) override {
    std::lock_guard<std::mutex> l(mu_);
    items_.push_back(item);
  }
  std::vector<kelog::LogItem> Items() {
    std::lock_guard<std::mutex> l(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::vector<kelog::LogItem> items_;  // guarded by mu_
};

// The record as Flush writes it.
inline std::string Flushed(const kelog::LogItem& item) {
  kelog::StringWriter w;
  item.Flush(w);
  return w.str();
}

// Everything after the first line of the flushed record (the attribute block).
inline std::string AttrBlock(const kelog::LogItem& item) {
  std::string s = Flushed(item);
  size_t nl = s.find('\n');
  return nl == std::string::npos ? "" : s.substr(nl + 1);
}

// A fresh directory under $TMPDIR, removed with its contents on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelog_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kelog_testing

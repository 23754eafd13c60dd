// Sets TZ for the life of the object and puts the previous zone back (tzset both times).
// Not thread-safe: the process's zone is global; use it only where no other thread reads
// local time.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace support {

class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace support

#include "sys/time.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace sys {

namespace {
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Date and time "YYYY-MM-DD?HH:MM:SS[.f*]" where ? is sep_a or sep_b. Returns the position after it.
std::optional<size_t> ParseWall(std::string_view s, char sep_a, char sep_b, std::tm* tm, int64_t* nanos) {
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || (s[10] != sep_a && s[10] != sep_b) || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int64_t scale = 100000000;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  *tm = std::tm{};
  tm->tm_year = y - 1900;
  tm->tm_mon = mo - 1;
  tm->tm_mday = d;
  tm->tm_hour = h;
  tm->tm_min = mi;
  tm->tm_sec = se;
  *nanos = ns;
  return pos;
}

constexpr int64_t kYearOneUnixSec = -62135596800;  // 0001-01-01T00:00:00Z
constexpr LocalParts kZeroParts{1, 1, 1, 0, 0, 0, 0, 0};

// sec + nanos as a time point; nullopt when the sum does not fit (or would be the value that
// stands for the zero time).
std::optional<TimePoint> FromUnix(int64_t sec, int64_t nanos) {
  static_assert(std::is_same_v<TimePoint::duration::period, std::nano>);
  int64_t ns;
  if (__builtin_mul_overflow(sec, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, nanos, &ns) ||
      ns == std::numeric_limits<int64_t>::min())
    return std::nullopt;
  return TimePoint(TimePoint::duration(ns));
}

std::optional<TimePoint> FromUnixOrZero(int64_t sec, int64_t nanos) {
  if (sec == kYearOneUnixSec && nanos == 0) return kZeroTime;
  return FromUnix(sec, nanos);
}

LocalParts LocalOfUnix(int64_t sec, int64_t nanos) {
  time_t tt = static_cast<time_t>(sec);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return kZeroParts;  // a year beyond what the calendar holds
  return LocalParts{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos,
                    static_cast<int>(tm.tm_gmtoff)};
}

std::string DateTimeText(const LocalParts& p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                p.second);
  return buf;
}
}  // namespace

LocalParts ToLocal(TimePoint t) {
  if (IsZeroTime(t)) return kZeroParts;
  int64_t ns = t.time_since_epoch().count();
  int64_t sec = FloorDiv(ns, 1000000000);
  return LocalOfUnix(sec, ns - sec * 1000000000);
}

std::string FormatDateTime(TimePoint t) { return DateTimeText(ToLocal(t)); }

std::string FormatDateTimeSec(int64_t unix_sec) { return DateTimeText(LocalOfUnix(unix_sec, 0)); }

std::string FormatCompact(TimePoint t) {
  LocalParts p = ToLocal(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return buf;
}

std::string FormatRfc3339(TimePoint t) {
  LocalParts p = ToLocal(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                p.second);
  std::string out = buf;
  if (p.nanos) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(p.nanos));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (p.utc_offset_sec == 0) {
    out += 'Z';
  } else {
    int off = p.utc_offset_sec;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

std::optional<TimePoint> ParseRfc3339(std::string_view s) {
  std::tm tm{};
  int64_t nanos = 0;
  auto pos = ParseWall(s, 'T', 't', &tm, &nanos);
  if (!pos) return std::nullopt;
  size_t i = *pos;
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, &om))
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t sec = static_cast<int64_t>(timegm(&tm)) - offset;
  return FromUnixOrZero(sec, nanos);
}

std::optional<TimePoint> ParseLocalDateTime(std::string_view s) {
  if (s.size() >= 19 && s.substr(0, 19) == "0000-00-00 00:00:00") {
    std::string_view rest = s.substr(19);
    if (rest.empty() || (rest.size() > 1 && rest[0] == '.' && rest.find_first_not_of('0', 1) == rest.npos))
      return kZeroTime;
    return std::nullopt;
  }
  std::tm tm{};
  int64_t nanos = 0;
  auto pos = ParseWall(s, ' ', 'T', &tm, &nanos);
  if (!pos || *pos != s.size()) return std::nullopt;
  if (s.substr(0, 19) == "0001-01-01 00:00:00" && nanos == 0) return kZeroTime;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  return FromUnix(static_cast<int64_t>(t), nanos);
}

}  // namespace sys

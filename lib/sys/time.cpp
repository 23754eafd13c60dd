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

// Unix seconds of the local wall time in tm (tm_isdst ignored); tm is normalised and gets
// its zone offset (tm_gmtoff). nullopt when the calendar cannot hold it.
std::optional<int64_t> LocalToUnix(std::tm* tm) {
  const std::tm wall = *tm;
  tm->tm_isdst = -1;
  const time_t t = mktime(tm);
  if (t == static_cast<time_t>(-1)) {
    // Also one second before the epoch: tell it from a failure by reading it back.
    std::tm back{};
    if (!localtime_r(&t, &back) || back.tm_year != wall.tm_year || back.tm_mon != wall.tm_mon ||
        back.tm_mday != wall.tm_mday || back.tm_hour != wall.tm_hour || back.tm_min != wall.tm_min ||
        back.tm_sec != wall.tm_sec)
      return std::nullopt;
    *tm = back;
  }
  return static_cast<int64_t>(t);
}

// Reads local wall text into tm and nanos, the all-zero date as 0001-01-01 00:00:00.
bool ReadLocalWall(std::string_view s, std::tm* tm, int64_t* nanos) {
  if (s.size() >= 19 && s.substr(0, 19) == "0000-00-00 00:00:00") {
    std::string_view rest = s.substr(19);
    if (!rest.empty() && (rest.size() < 2 || rest[0] != '.' || rest.find_first_not_of('0', 1) != rest.npos))
      return false;
    s = "0001-01-01 00:00:00";
  }
  auto pos = ParseWall(s, ' ', 'T', tm, nanos);
  return pos && *pos == s.size();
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

namespace {
// p, the local parts of Unix second sec, as RFC 3339 text. An offset with seconds (a local
// mean time, such as +08:05:43 in Shanghai before 1901) has no RFC 3339 form: the instant is
// then written in UTC, so that the text still reads back to it.
std::string Rfc3339Text(int64_t sec, LocalParts p) {
  if (p.utc_offset_sec % 60 != 0) {
    const time_t tt = static_cast<time_t>(sec);
    std::tm tm{};
    if (gmtime_r(&tt, &tm))
      p = LocalParts{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, p.nanos, 0};
  }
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
}  // namespace

std::string FormatRfc3339(TimePoint t) {
  if (IsZeroTime(t)) return Rfc3339Text(kYearOneUnixSec, kZeroParts);
  return Rfc3339Text(FloorDiv(t.time_since_epoch().count(), 1000000000), ToLocal(t));
}

namespace {
// Unix seconds and the fraction of RFC 3339 text.
bool ReadRfc3339(std::string_view s, int64_t* sec, int64_t* nanos) {
  std::tm tm{};
  auto pos = ParseWall(s, 'T', 't', &tm, nanos);
  if (!pos) return false;
  size_t i = *pos;
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, &om))
      return false;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  *sec = static_cast<int64_t>(timegm(&tm)) - offset;
  return true;
}
}  // namespace

std::optional<TimePoint> ParseRfc3339(std::string_view s) {
  int64_t sec = 0, nanos = 0;
  if (!ReadRfc3339(s, &sec, &nanos)) return std::nullopt;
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

std::optional<int64_t> LocalDateTimeMs(std::string_view s) {
  std::tm tm{};
  int64_t nanos = 0;
  if (!ReadLocalWall(s, &tm, &nanos)) return std::nullopt;
  std::optional<int64_t> sec = LocalToUnix(&tm);
  if (!sec) return std::nullopt;
  return *sec * 1000 + nanos / 1000000;
}

std::optional<std::string> LocalDateTimeRfc3339(std::string_view s) {
  std::tm tm{};
  int64_t nanos = 0;
  if (!ReadLocalWall(s, &tm, &nanos)) return std::nullopt;
  if (tm.tm_year == 1 - 1900 && tm.tm_mon == 0 && tm.tm_mday == 1 && tm.tm_hour == 0 && tm.tm_min == 0 &&
      tm.tm_sec == 0 && nanos == 0)
    return Rfc3339Text(kYearOneUnixSec, kZeroParts);  // the zero time, as FormatRfc3339 writes it
  std::optional<int64_t> sec = LocalToUnix(&tm);
  if (!sec) return std::nullopt;
  return Rfc3339Text(*sec, LocalParts{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                nanos, static_cast<int>(tm.tm_gmtoff)});
}

std::optional<std::string> Rfc3339LocalDateTime(std::string_view s) {
  int64_t sec = 0, nanos = 0;
  if (!ReadRfc3339(s, &sec, &nanos)) return std::nullopt;
  if (sec == kYearOneUnixSec && nanos == 0) return DateTimeText(kZeroParts);
  return DateTimeText(LocalOfUnix(sec, nanos));
}

}  // namespace sys

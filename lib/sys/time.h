// Local-time formatting and parsing. The service works in the host's local time zone
// (TZ); these helpers are thread-safe (localtime_r / timegm based).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sys/clock.h"

namespace sys {

// The zero time, 0001-01-01 00:00:00 UTC: what a zero or missing date reads as. A time point
// spans only the years 1677-2262, so the zero time is kept as its smallest value and every
// formatter below prints it as year 1 ("0001-01-01 00:00:00", RFC 3339 "0001-01-01T00:00:00Z").
// Compare times against it or with each other; do not subtract it from another time (the
// difference does not fit).
inline constexpr TimePoint kZeroTime = TimePoint::min();
inline bool IsZeroTime(TimePoint t) { return t == kZeroTime; }

struct LocalParts {
  int year, month, day, hour, minute, second;
  int64_t nanos;       // fraction of the second
  int utc_offset_sec;  // zone offset east of UTC at that instant
};

// The local calendar parts of t; for the zero time, 0001-01-01 00:00:00 at offset 0.
LocalParts ToLocal(TimePoint t);

// "2024-05-01 08:30:00" in local time.
std::string FormatDateTime(TimePoint t);
std::string FormatDateTimeSec(int64_t unix_sec);
// "20240501_083000": the time suffix of rotated files.
std::string FormatCompact(TimePoint t);
// RFC 3339 with the zone offset ("+08:00", or "Z" for UTC) and up to nine fraction digits,
// trailing zeros dropped: 2024-05-01T08:30:00.123+08:00. Where the zone's offset has seconds
// (local mean time, as in Shanghai before 1901), which RFC 3339 cannot write, the time is
// written in UTC ("Z"), so that the text still reads back to the same instant.
std::string FormatRfc3339(TimePoint t);
// Parses RFC 3339 text (fraction optional, "Z" or ±hh:mm). The instant 0001-01-01T00:00:00Z
// is the zero time; nullopt when unreadable or outside the years a time point spans.
std::optional<TimePoint> ParseRfc3339(std::string_view s);
// Reads "YYYY-MM-DD HH:MM:SS[.fraction]" as local wall time; "0001-01-01 00:00:00" and the
// all-zero date "0000-00-00 00:00:00" are the zero time. nullopt when unreadable or outside
// the years a time point spans.
std::optional<TimePoint> ParseLocalDateTime(std::string_view s);

// The forms below work on calendar texts and Unix seconds or milliseconds, never through a
// time point, so they hold for every year 1-9999, also outside the years a time point spans.

// Unix milliseconds of local wall time "YYYY-MM-DD HH:MM:SS[.fraction]" (the fraction cut to
// milliseconds) at the zone's offset at that time; the all-zero date "0000-00-00 00:00:00" and
// "0001-01-01 00:00:00" are the zero time, read as local 0001-01-01 00:00:00 too (under
// Asia/Shanghai, whose local mean time in year 1 is +08:05:43: -62135625943000). A later text
// gives a larger number, except where the zone's clocks go back. nullopt when unreadable.
std::optional<int64_t> LocalDateTimeMs(std::string_view s);
// The same wall time as RFC 3339 text with the zone's offset at that time and the fraction's
// digits up to nine, trailing zeros dropped, as FormatRfc3339 prints it; the zero time as
// "0001-01-01T00:00:00Z" (a wall time the zone
// skips prints as the time it normalises to; one whose offset has seconds, in UTC).
// nullopt when unreadable.
std::optional<std::string> LocalDateTimeRfc3339(std::string_view s);
// RFC 3339 text as local wall time "YYYY-MM-DD HH:MM:SS" (the fraction dropped); the instant
// 0001-01-01T00:00:00Z, the zero time, prints as "0001-01-01 00:00:00" as FormatDateTime
// prints it. nullopt when unreadable.
std::optional<std::string> Rfc3339LocalDateTime(std::string_view s);

}  // namespace sys

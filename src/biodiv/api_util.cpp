/*
 * Implements the helpers the biodiversity endpoints share: time arguments read as local time and
 * returned as Unix seconds, strict whole-number parsing, id arguments, and the JSON form of
 * nullable numeric columns. Bad arguments throw a 400 HttpReply that names the argument, so
 * callers need no checks of their own.
 */
#include "biodiv/api_util.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "ruta/error.h"
#include "sys/time.h"

namespace biodiv {

std::optional<int64_t> TimeArg(const ruta::Result& a, const std::string& name) {
  std::string v = a.FirstString(name);
  if (v.empty()) return std::nullopt;
  // A bare date is exactly 10 characters, so YYYY-MM-DD becomes that day's midnight; any other
  // length goes to the parser as is.
  if (v.size() == 10) v += " 00:00:00";
  std::optional<sys::TimePoint> t = sys::ParseLocalDateTime(v);
  // A parse failure and a zero time are rejected alike.
  if (!t || sys::IsZeroTime(*t)) throw ruta::HttpReply{400, nullptr, name + " 时间格式错误, 应为 YYYY-MM-DD HH:MM:SS"};
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

std::string LocalText(int64_t unix_sec) { return sys::FormatDateTimeSec(unix_sec); }

std::optional<int64_t> ParseInt(const std::string& s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // std::from_chars accepts a leading '-' but not '+', so one '+' is skipped here and "+12" reads
  // as 12.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // The whole text must be consumed and non-empty: "12a", "" and a lone "+" give none, as does a
  // value out of int64 range.
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return v;
}

int64_t IdArg(const ruta::Result& a, const std::string& name) {
  std::optional<int64_t> id = ParseInt(a.FirstString(name));
  // Zero and negative numbers are refused as well as non-numbers.
  if (!id || *id <= 0) throw ruta::HttpReply{400, nullptr, name + " 参数错误"};
  return *id;
}

boost::json::value NullableNumber(const std::string& text, bool null) {
  if (null || text.empty()) return nullptr;
  // Whole-number text stays an integer JSON value. Other text goes through strtod, so "0.85"
  // becomes 0.85, while infinity or NaN becomes null.
  if (std::optional<int64_t> i = ParseInt(text)) return *i;
  double d = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(d)) return nullptr;
  return d;
}

boost::json::value NullableDouble(const std::string& text, bool null) {
  if (null || text.empty()) return nullptr;
  // Unlike NullableNumber, "3" gives the double 3.0 rather than the integer 3.
  double d = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(d)) return nullptr;
  return d;
}

}  // namespace biodiv

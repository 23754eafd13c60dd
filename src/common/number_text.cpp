/*
 * Converts between numbers and text. PlainDecimal takes the shortest round-trip scientific form
 * from std::to_chars and moves the decimal point by hand, so no exponent appears. ReadDecimal and
 * ReadInt wrap std::from_chars and accept a text only when all of it is consumed. GoV renders a
 * JSON value recursively, numbers through kelog::Sprintf's %v and object members sorted by key.
 */
#include "common/number_text.h"

#include <charconv>
#include <cmath>
#include <map>

#include "kelog/sprintf.h"

namespace common {

std::string PlainDecimal(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // [-]d[.ddd]e±XX with the shortest round-trip digits
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // Zero has the single digit 0 and returns early, and a negative zero keeps its sign as "-0".
  if (digits == "0") return out + "0";
  std::string_view es = sci.substr(e + 1);
  if (es.front() == '+') es.remove_prefix(1);
  int exp = 0;
  // The '+' is stripped first because from_chars does not accept it.
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // x = 0.digits × 10^point
  const int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

std::optional<double> ReadDecimal(std::string_view text) {
  std::string_view s = text;
  // One leading '+' is dropped by hand because from_chars accepts only '-'; a second sign right
  // after it is refused, so "+-1" and "++1" fail.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Any text left after the number, as in "1 " or "12a", fails the whole read, and so does an
  // out-of-range value, which from_chars reports through ec.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> ReadInt(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // A second sign, as in "--1", is refused, and so is a sign with no digits after it.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  uint64_t mag = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), mag, 10);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  // The magnitude is read as unsigned so that -9223372036854775808 fits: the negative bound is one
  // more than INT64_MAX.
  const uint64_t max = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (mag > max) return std::nullopt;
  // 0 - mag wraps in unsigned arithmetic and converts to the negative value; for mag 2^63 the
  // result is INT64_MIN.
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

std::string GoV(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      // Decoded JSON numbers are float64: 85 prints as 85, 1e21 as 1e+21.
      return kelog::Sprintf("%v", {v.to_number<double>()});
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::array: {
      std::string out = "[";
      for (const auto& e : v.get_array()) {
        // out holds only "[" until the first element has been added, so spaces go between elements
        // only.
        if (out.size() > 1) out += ' ';
        out += GoV(e);
      }
      return out + "]";
    }
    case boost::json::kind::object: {
      // std::map orders keys by byte comparison, so members print in sorted key order whatever
      // their order in the object.
      std::map<std::string, const boost::json::value*> sorted;
      for (const auto& m : v.get_object()) sorted[std::string(m.key())] = &m.value();
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + GoV(*e);
      }
      return out + "]";
    }
  }
  return "";
}

}  // namespace common

/*
 * These functions collect a request's arguments and convert argument texts with Go strconv rules.
 * GatherArgs fills one name-to-list map from cookies, then from a POST/PUT/PATCH body chosen by
 * media type, then from the query string. A later source replaces the whole list of a name, so the
 * query wins. ParseInteger, ParseFloat and ParseBool return nullopt rather than throwing on bad
 * text.
 */
#include "ruta/args.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include "http/form.h"
#include "ruta/json_args.h"

namespace ruta {

namespace {

// This ASCII case-insensitive comparison is used only for the nan/inf/infinity words.
bool IgnoreCaseEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 exceeds every base, so any non-digit fails the d >= base check.
  return 99;
}

}  // namespace

// A lone "0" has size 1 and stays decimal. A bare sign or "0x" leaves nothing and fails.
// "-0x8000000000000000" is accepted because the negative limit is 2^63.
std::optional<int64_t> ParseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : s) {
    const int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    // v*base+d <= limit holds exactly when v <= (limit-d)/base. With base 10 and the positive
    // limit, v=922337203685477580 passes with d=7 but fails with d=8.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Negating 2^63 as int64 would overflow, so that magnitude maps straight to INT64_MIN.
  if (negative) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // nan is checked before the sign is removed, so "+nan" and "-nan" reach the digit filter and
  // fail.
  if (IgnoreCaseEqual(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (IgnoreCaseEqual(s, "inf") || IgnoreCaseEqual(s, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // This rejects a second sign such as "+-1", which from_chars would otherwise see after the first
  // was removed.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;

  auto fmt = std::chars_format::general;
  std::string_view body = s;
  // The size > 2 test sends a bare "0x" to the digit filter, where the 'x' fails.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // A hex mantissa needs a binary exponent, as in 0x1.8p1.
    if (s.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    fmt = std::chars_format::hex;
    body.remove_prefix(2);
  } else {
    // from_chars would take these; they are handled above or are not numbers here.
    for (char c : s)
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
        return std::nullopt;
  }
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v, fmt);
  // Trailing text is rejected: from_chars must consume the whole body.
  if (res.ptr != body.data() + body.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow as well; only overflow is an error.
    std::string copy(s);
    // strtod needs a NUL-terminated copy. Re-reading the unsigned text tells overflow (infinity)
    // from underflow (zero or subnormal); hex text still has its "0x", which strtod accepts.
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return std::nullopt;
    return negative ? -v : v;
  }
  if (res.ec != std::errc()) return std::nullopt;
  return negative ? -v : v;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::optional<std::string> GatherArgs(const http::Request& r, http::Values* args) {
  // Each cookie becomes a one-element list; a later cookie with the same name replaces an earlier
  // one.
  for (auto& c : r.Cookies()) (*args)[c.name] = {c.value};

  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    const std::string content_type = r.header.Get("Content-Type");
    // An empty header is not parsed. A media type whose ok is false skips the body entirely.
    const http::MediaType mt = content_type.empty() ? http::MediaType{} : http::ParseMediaType(content_type);
    if (mt.ok) {
      try {
        if (mt.type == "application/json") {
          if (auto err = DecodeJsonArgs(r.body, args)) return err;
        } else if (mt.type == "application/x-www-form-urlencoded") {
          for (auto& [name, list] : http::ParseForm(r)) (*args)[name] = std::move(list);
        } else if (mt.type == "multipart/form-data") {
          http::MultipartForm form = http::ParseMultipartForm(r, kMultipartMemory);
          for (auto& [name, list] : form.values) (*args)[name] = std::move(list);
        } else if (mt.type != "application/octet-stream") {
          // octet-stream bodies are left to the endpoint; anything else is refused.
          return "invalid content-type '" + mt.type + "'";
        }
      } catch (const std::exception& e) {
        // A body the form parsers reject (or cannot spill to disk) ends the gathering with
        // their text, which the endpoint reports as an argument error.
        return std::string(e.what());
      }
    }
  }

  // The query string is merged last, so its lists override both cookies and body values.
  for (auto& [name, list] : r.Query()) (*args)[name] = std::move(list);
  return std::nullopt;
}

}  // namespace ruta

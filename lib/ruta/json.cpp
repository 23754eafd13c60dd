/*
 * Writes boost::json values as JSON text, with indentation, HTML escaping and a trailing newline
 * chosen by JsonStyle. AppendValue dispatches on the kind and recurses through AppendArray and
 * AppendObject, which pass down the depth that sets indentation. Strings go through AppendString,
 * and doubles go through AppendDouble using the shared Decimal layouts. Members are written in the
 * object's stored order, so SortedObject and SortMembers give byte-ordered keys. A non-finite
 * double throws kelog::Error, which leaves the output partly written.
 */
#include "ruta/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "kelog/error.h"
#include "ruta/go_format.h"

namespace ruta {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Most replies are a few KiB; starting there saves the first rounds of regrowth.
constexpr size_t kInitialCapacity = 4096;

// Per ASCII byte: 0 copied as it is, 1 escaped always, 2 escaped only when escaping HTML.
constexpr auto kAsciiClass = [] {
  std::array<unsigned char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = 1;
  t['<'] = t['>'] = t['&'] = 2;
  return t;
}();

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  // With escape_html, limit 2 escapes classes 1 and 2; otherwise limit 1 lets '<', '>' and '&'
  // through inside the copied run.
  const unsigned char limit = escape_html ? 2 : 1;  // classes above this are copied as well
  size_t start = 0;  // beginning of the run of bytes copied as they are
  // Bytes are copied in runs: flush appends s[start, end), and start moves past each escaped byte
  // or sequence.
  auto flush = [&](size_t end) { out.append(s.data() + start, end - start); };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kAsciiClass[c] == 0 || kAsciiClass[c] > limit) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    char32_t r = 0;
    const size_t n = internal::ValidRuneLen(s, i, &r);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped even though they are valid; every other valid sequence stays
    // in the copied run.
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + n;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

template <class Int>
void AppendInteger(std::string& out, Int v) {
  // 24 chars hold any 64-bit integer with its sign, which is at most 20 digits.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void AppendDouble(std::string& out, double x) {
  if (!std::isfinite(x))
    throw kelog::Error("json: unsupported value: " + internal::FormatFloatV(x));
  const internal::Decimal d = internal::ShortestDecimal(x);
  const double abs = std::fabs(x);
  // Zero and magnitudes in [1e-6, 1e21) use the plain layout. Others use the exponent layout with
  // at least one exponent digit: 1e21 gives "1e+21" and 1e-7 gives "1e-7".
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21))
    internal::AppendExponent(out, d, 1);
  else
    internal::AppendFixed(out, d);
}

void NewLine(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

void AppendArray(std::string& out, const boost::json::array& a, const JsonStyle& style, int depth);
void AppendObject(std::string& out, const boost::json::object& o, const JsonStyle& style, int depth);

void AppendValue(std::string& out, const boost::json::value& v, const JsonStyle& style, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      AppendInteger(out, v.get_int64());
      return;
    case boost::json::kind::uint64:
      AppendInteger(out, v.get_uint64());
      return;
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      return;
    case boost::json::kind::string:
      AppendString(out, v.get_string(), style.escape_html);
      return;
    case boost::json::kind::array:
      AppendArray(out, v.get_array(), style, depth);
      return;
    case boost::json::kind::object:
      AppendObject(out, v.get_object(), style, depth);
      return;
  }
}

void AppendArray(std::string& out, const boost::json::array& a, const JsonStyle& style, int depth) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : a) {
    if (!first) out.push_back(',');
    first = false;
    // Indent 0 writes compact text. Otherwise each element starts on its own line at depth+1 and
    // the closing bracket returns to depth, while an empty array stays "[]".
    if (style.indent > 0) NewLine(out, style.indent, depth + 1);
    AppendValue(out, e, style, depth + 1);
  }
  if (!a.empty() && style.indent > 0) NewLine(out, style.indent, depth);
  out.push_back(']');
}

void AppendObject(std::string& out, const boost::json::object& o, const JsonStyle& style, int depth) {
  out.push_back('{');
  bool first = true;
  for (const auto& m : o) {
    if (!first) out.push_back(',');
    first = false;
    if (style.indent > 0) NewLine(out, style.indent, depth + 1);
    AppendString(out, m.key(), style.escape_html);
    // The space after the colon appears only in indented output.
    out += style.indent > 0 ? ": " : ":";
    AppendValue(out, m.value(), style, depth + 1);
  }
  if (!o.empty() && style.indent > 0) NewLine(out, style.indent, depth);
  out.push_back('}');
}

}  // namespace

void AppendJson(std::string& out, const boost::json::value& v, JsonStyle style) {
  AppendValue(out, v, style, 0);
  if (style.trailing_newline) out.push_back('\n');
}

std::string WriteJson(const boost::json::value& v, JsonStyle style) {
  std::string out;
  out.reserve(kInitialCapacity);
  AppendJson(out, v, style);
  return out;
}

// Writes the object directly, without wrapping it in a value; the text matches what the value
// overload gives.
std::string WriteJson(const boost::json::object& v, JsonStyle style) {
  std::string out;
  out.reserve(kInitialCapacity);
  AppendObject(out, v, style, 0);
  if (style.trailing_newline) out.push_back('\n');
  return out;
}

std::string WriteJson(const boost::json::array& v, JsonStyle style) {
  std::string out;
  out.reserve(kInitialCapacity);
  AppendArray(out, v, style, 0);
  if (style.trailing_newline) out.push_back('\n');
  return out;
}

std::string FormatJsonNumber(double x) {
  std::string out;
  AppendDouble(out, x);
  return out;
}

// std::map yields keys in ascending byte order, and the object keeps insertion order, so the
// members come out sorted.
boost::json::object SortedObject(std::map<std::string, boost::json::value> members) {
  boost::json::object obj;
  obj.reserve(members.size());
  for (auto& [k, v] : members) obj.emplace(k, std::move(v));
  return obj;
}

void SortMembers(boost::json::object& obj) {
  std::vector<std::pair<std::string, boost::json::value>> members;
  members.reserve(obj.size());
  // Values are moved out, so obj holds moved-from values until it is cleared and refilled in
  // sorted order below.
  for (auto& m : obj) members.emplace_back(std::string(m.key()), std::move(m.value()));
  // std::string compares through char_traits<char>, which orders bytes as unsigned.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  obj.clear();
  for (auto& [k, v] : members) obj.emplace(k, std::move(v));
}

}  // namespace ruta

#include "sqlet/interpolate.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "kelog/error.h"
#include "sys/crypto.h"
#include "sys/time.h"

namespace sqlet {

namespace {

void AppendDouble(double d, std::string* out) {
  if (!std::isfinite(d)) throw kelog::Error("sqlet: cannot bind a NaN or infinite number");
  char buf[32];
  // Without a format argument to_chars writes the shortest text that reads back as d.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out->append(buf, r.ptr);
}

template <typename T>
void AppendInt(T v, std::string* out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

void AppendTime(sys::TimePoint t, std::string* out) {
  // A system_clock time point spans the years 1677-2262, so four year digits always do.
  sys::LocalParts p = sys::ToLocal(t);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "'%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                        p.second);
  out->append(buf, static_cast<size_t>(n));
  if (int64_t micros = p.nanos / 1000; micros != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
    while (buf[n - 1] == '0') --n;
    out->append(buf, static_cast<size_t>(n));
  }
  out->push_back('\'');
}

void AppendValue(const Value& v, const Escaper& escaper, std::string* out) {
  struct Visitor {
    const Escaper& escaper;
    std::string* out;
    void operator()(std::nullptr_t) const { out->append("NULL"); }
    void operator()(int64_t i) const { AppendInt(i, out); }
    void operator()(uint64_t u) const { AppendInt(u, out); }
    void operator()(double d) const { AppendDouble(d, out); }
    void operator()(bool b) const { out->push_back(b ? '1' : '0'); }
    void operator()(const std::string& s) const {
      out->push_back('\'');
      escaper.AppendEscaped(s, out);
      out->push_back('\'');
    }
    void operator()(const Bytes& b) const {
      out->append("X'");
      out->append(sys::HexLower(b.data));
      out->push_back('\'');
    }
    void operator()(sys::TimePoint t) const { AppendTime(t, out); }
  };
  std::visit(Visitor{escaper, out}, v.storage());
}

// Position just past the quoted literal that opens at q[i].
size_t SkipQuoted(std::string_view q, size_t i, bool backslash_escapes) {
  const char quote = q[i++];
  while (i < q.size()) {
    char c = q[i];
    if (c == '\\' && backslash_escapes && quote != '`') {
      i += 2;
      continue;
    }
    ++i;
    if (c == quote) return i;  // a doubled quote closes and reopens: same result
  }
  return q.size();
}

size_t SkipLine(std::string_view q, size_t i) {
  size_t nl = q.find('\n', i);
  return nl == std::string_view::npos ? q.size() : nl + 1;
}

}  // namespace

std::string Interpolate(std::string_view q, const Args& args, const Escaper& escaper) {
  const bool backslash_escapes = !escaper.NoBackslashEscapes();
  std::string out;
  out.reserve(q.size() + 16 * args.size());
  size_t next_arg = 0;
  size_t i = 0;
  size_t copied = 0;  // q[copied, i) is still to be copied to out
  while (i < q.size()) {
    char c = q[i];
    if (c == '\'' || c == '"' || c == '`') {
      i = SkipQuoted(q, i, backslash_escapes);
    } else if (c == '#') {
      i = SkipLine(q, i);
    } else if (c == '-' && q.substr(i, 2) == "--" &&
               (i + 2 == q.size() || static_cast<unsigned char>(q[i + 2]) <= ' ')) {
      // The server reads "--" as a comment only when a blank or control character follows.
      i = SkipLine(q, i);
    } else if (c == '/' && q.substr(i, 2) == "/*") {
      if (q.substr(i, 3) == "/*!" || q.substr(i, 4) == "/*M!") {
        i += 2;  // executable comment: its text is scanned like any other
      } else {
        size_t end = q.find("*/", i + 2);
        i = end == std::string_view::npos ? q.size() : end + 2;
      }
    } else if (c == '?') {
      if (next_arg >= args.size())
        throw kelog::Error("sqlet: statement has more placeholders than the " + std::to_string(args.size()) +
                           " arguments given");
      out.append(q.substr(copied, i - copied));
      AppendValue(args[next_arg++], escaper, &out);
      copied = ++i;
    } else {
      ++i;
    }
  }
  if (next_arg != args.size())
    throw kelog::Error("sqlet: statement has " + std::to_string(next_arg) + " placeholders but " +
                       std::to_string(args.size()) + " arguments were given");
  out.append(q.substr(copied));
  return out;
}

}  // namespace sqlet

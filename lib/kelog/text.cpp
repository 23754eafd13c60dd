/*
 * Text conversions in Go's style shared by the record writer and Sprintf: floats, durations, local
 * wall-clock time, UTF-8 decoding and encoding, rune classes, line cleaning, hex dumps and quoted
 * literals. Durations are built right to left in a fixed buffer by PrependFrac and PrependInt,
 * while floats start from the shortest scientific digits of std::to_chars and are re-laid as Go's
 * %v. DecodeRune, IsSpaceRune and IsPrintRune feed SanitizeLines, and AppendEscapedRune holds the
 * escape rules that Quote and QuoteRune share.
 */
#include "kelog/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace kelog {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

// Splits the shortest scientific form "[-]d[.ddd]e[+-]xx" into sign, digits and exponent.
void ShortestDigits(double v, int bits, bool* neg, std::string* digits, int* exp10) {
  // For 1500.0 the shortest scientific text is "1.5e+03", giving digits "15" and exp10 3; with
  // bits 32 the value is narrowed to float first, so 0.1f yields digits "1" and exponent -1 rather
  // than the double's longer expansion.
  char buf[64];
  auto r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  *neg = !s.empty() && s[0] == '-';
  if (*neg) s.remove_prefix(1);
  size_t e = s.find('e');
  digits->clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits->push_back(c);
  int x = 0;
  // std::from_chars rejects a leading '+', so a positive exponent is parsed after its sign, while
  // a '-' is left in place for it to read.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), x);
  *exp10 = x;
}

// fmtFrac of Go's time package: writes the fraction v/10^prec without trailing zeros (and
// without the point when it is zero) in front of *w; returns v/10^prec.
uint64_t PrependFrac(char* buf, int* w, uint64_t v, int prec) {
  // Digits are consumed from the low end, and low zeros are skipped until the first nonzero one;
  // for v = 1500000000 and prec 9 it writes ".5" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

// Writes v's decimal digits right to left, ending at *w, and a single '0' for zero; the caller
// must leave room in buf.
void PrependInt(char* buf, int* w, uint64_t v) {
  if (v == 0) {
    buf[--*w] = '0';
    return;
  }
  while (v > 0) {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

bool InRange(char32_t r, char32_t lo, char32_t hi) { return r >= lo && r <= hi; }
}  // namespace

std::string FormatFloat(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  bool neg;
  std::string digits;
  int exp;
  ShortestDigits(v, bits, &neg, &digits, &exp);
  std::string out = neg ? "-" : "";
  // Exponent form: 1e6 has digits "1" and exp 6, giving "1e+06"; the exponent always has at least
  // two digits.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // Fixed form pads with zeros or places the point inside the digits: 100000 (digits "1", exp 5)
  // becomes "100000", and 0.5 (digits "5", exp -1) becomes "0." plus no zeros plus "5".
  if (exp >= 0) {
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len, std::string::npos);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

// Builds the text from the end of buf backwards, so each unit is written before its number. For 2h
// the whole seconds are 7200, giving "0s", then 120 minutes, giving "0m", then "2h", so "2h0m0s";
// 1500 ns takes the microsecond branch with prec 3 and gives "1.5µs".
std::string FormatDuration(int64_t nanos) {
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(nanos);
  bool neg = nanos < 0;
  if (neg) u = ~u + 1;  // two's complement negation, defined for INT64_MIN too
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = PrependFrac(buf, &w, u, prec);
    PrependInt(buf, &w, u);
  } else {
    // At a second or more, PrependFrac with 9 leaves whole seconds, and each of seconds and
    // minutes is written modulo 60 before dividing down; hours take the rest.
    buf[--w] = 's';
    u = PrependFrac(buf, &w, u, 9);
    PrependInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      PrependInt(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        PrependInt(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

std::string FormatGoTime(sys::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Rounds the seconds toward negative infinity so frac stays in [0, 1e9): for ns = -1, sec is -1
  // and frac is 999999999.
  int64_t sec = ns / 1000000000 - ((ns % 1000000000) < 0 ? 1 : 0);
  int64_t frac = ns - sec * 1000000000;
  time_t tt = static_cast<time_t>(sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // The zone offset in seconds becomes sign, hours and minutes: 28800 gives "+0800" and -19800
  // gives "-0530".
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld %s", sign, off / 3600, (off / 60) % 60,
                tm.tm_zone ? tm.tm_zone : "");
  out += buf;
  return out;
}

// Lead bytes 0xC0, 0xC1 and 0xF5 and above are rejected at once; other overlong forms fail the min
// check, e.g. 0xE0 0x80 0x80 decodes to 0, below 0x800. On any failure width stays 1 so callers
// advance by one byte.
char32_t DecodeRune(std::string_view s, size_t* width) {
  *width = 1;
  if (s.empty()) return 0xFFFD;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return c0;
  size_t n;
  char32_t r;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (s.size() < n) return 0xFFFD;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  *width = n;
  return r;
}

// Picks the 1 to 4 byte encoding by range; out-of-range values and surrogates are first replaced
// by U+FFFD, so the output is always valid UTF-8.
void AppendRune(std::string* out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t w;
    DecodeRune(s.substr(i), &w);
    i += w;
  }
  return n;
}

bool IsSpaceRune(char32_t r) {
  if (r <= 0xFF) return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  return r == 0x1680 || InRange(r, 0x2000, 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || InRange(r, 0x7F, 0x9F)) return false;  // C0, DEL, C1 controls
  if (r == ' ') return true;
  if (IsSpaceRune(r)) return false;  // Z categories other than U+0020
  // Format characters (Cf).
  if (r == 0xAD || InRange(r, 0x600, 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || InRange(r, 0x890, 0x891) ||
      r == 0x8E2 || r == 0x180E || InRange(r, 0x200B, 0x200F) || InRange(r, 0x202A, 0x202E) ||
      InRange(r, 0x2060, 0x2064) || InRange(r, 0x2066, 0x206F) || r == 0xFEFF || InRange(r, 0xFFF9, 0xFFFB) ||
      r == 0x110BD || r == 0x110CD || InRange(r, 0x13430, 0x1343F) || InRange(r, 0x1BCA0, 0x1BCA3) ||
      InRange(r, 0x1D173, 0x1D17A) || r == 0xE0001 || InRange(r, 0xE0020, 0xE007F))
    return false;
  // Surrogates, private use, noncharacters, out of range.
  if (InRange(r, 0xD800, 0xF8FF) || InRange(r, 0xF0000, 0x10FFFF) || InRange(r, 0xFDD0, 0xFDEF) ||
      (r & 0xFFFE) == 0xFFFE)
    return false;
  return true;
}

// Mirrors SanitizeLines: any byte outside printable ASCII, CR and LF included, or a trailing blank
// that SanitizeLines would trim makes it false; an empty text is clean, matching the single empty
// line.
bool IsCleanLine(std::string_view text) {
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return text.empty() || text.back() != ' ';
}

std::vector<std::string> SanitizeLines(std::string_view text) {
  // Trimming comes before the fast path, so "ab\n" returns {"ab"} and the result never ends in an
  // empty line; blanks before an inner line break are kept.
  while (!text.empty()) {
    char c = text.back();
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    text.remove_suffix(1);
  }
  auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7F; };
  size_t run = 0;
  while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
  if (run == text.size()) return {std::string(text)};  // the common case: printable ASCII only
  std::vector<std::string> lines(1);
  lines.back().reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (plain(static_cast<unsigned char>(text[i]))) {  // copy a run of printable ASCII at once
      size_t j = i + 1;
      while (j < text.size() && plain(static_cast<unsigned char>(text[j]))) ++j;
      lines.back().append(text, i, j - i);
      i = j;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      // CR LF and lone CR both end a line.
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      lines.emplace_back();
      continue;
    }
    // Other bytes are decoded as UTF-8; an invalid byte gives U+FFFD, which IsPrintRune accepts,
    // so it stays as that character, and tab or other white space becomes one blank.
    size_t w;
    char32_t r = DecodeRune(text.substr(i), &w);
    i += w;
    if (IsSpaceRune(r)) {
      lines.back().push_back(' ');
    } else if (IsPrintRune(r)) {
      AppendRune(&lines.back(), r);
    }
  }
  return lines;
}

std::string HexDump(std::string_view bytes) {
  std::string out;
  if (bytes.empty()) return out;
  // Each full line is 79 bytes: 10 of offset and gap, 48 of hex, 1 middle gap, 2 of " |", 16 of
  // text, the closing '|' and the line break.
  out.reserve((bytes.size() + 15) / 16 * 79);
  for (size_t off = 0; off < bytes.size(); off += 16) {
    if (off) out += '\n';
    char head[16];
    std::snprintf(head, sizeof head, "%08x  ", static_cast<unsigned>(off & 0xFFFFFFFFu));
    out += head;
    size_t n = bytes.size() - off < 16 ? bytes.size() - off : 16;
    for (size_t i = 0; i < 16; ++i) {
      if (i < n) {
        unsigned char b = static_cast<unsigned char>(bytes[off + i]);
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 15];
        out += ' ';
      } else {
        out += "   ";
      }
      if (i == 7) out += ' ';
      if (i == 15) out += " |";
    }
    for (size_t i = 0; i < n; ++i) {
      unsigned char b = static_cast<unsigned char>(bytes[off + i]);
      out += (b < 32 || b > 126) ? '.' : static_cast<char>(b);
    }
    out += '|';
  }
  return out;
}

namespace {
void AppendEscapedRune(std::string* out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrintRune(r)) : IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': *out += "\\a"; return;
    case '\b': *out += "\\b"; return;
    case '\f': *out += "\\f"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    case '\v': *out += "\\v"; return;
    default: break;
  }
  char buf[16];
  if (r < ' ' || r == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else {
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    if (r < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
    }
  }
  *out += buf;
}
}  // namespace

std::string Quote(std::string_view text, bool ascii_only) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t w;
    char32_t r = DecodeRune(text.substr(i), &w);
    // A truly encoded U+FFFD has width 3 and goes through the normal path; a width-1 U+FFFD is a
    // bad byte, written as \x with its own value.
    if (r == 0xFFFD && w == 1) {  // an invalid byte, not an encoded U+FFFD
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      i += 1;
      continue;
    }
    AppendEscapedRune(&out, r, '"', ascii_only);
    i += w;
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  // Out-of-range values and surrogates become U+FFFD before escaping, so such input prints just as
  // U+FFFD itself would.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  AppendEscapedRune(&out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

}  // namespace kelog

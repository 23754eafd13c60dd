#include "ruta/go_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace ruta::internal {

Decimal ShortestDecimal(double x) {
  // to_chars without a precision gives the shortest round-trip digits: "-1.2345e+08".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  Decimal d;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.negative = true;
    ++i;
  }
  for (; i < s.size() && s[i] != 'e'; ++i)
    if (s[i] != '.') d.digits.push_back(s[i]);
  int exp = 0;
  if (i < s.size()) {
    ++i;  // 'e'
    if (i < s.size() && s[i] == '+') ++i;
    std::from_chars(s.data() + i, s.data() + s.size(), exp);
  }
  d.point = exp + 1;
  return d;
}

void AppendFixed(std::string& out, const Decimal& d) {
  if (d.negative) out.push_back('-');
  const int nd = static_cast<int>(d.digits.size());
  if (d.point > 0) {
    const int whole = d.point < nd ? d.point : nd;
    out.append(d.digits, 0, static_cast<size_t>(whole));
    out.append(static_cast<size_t>(d.point - whole), '0');
  } else {
    out.push_back('0');
  }
  if (nd > d.point) {
    out.push_back('.');
    for (int i = d.point; i < nd; ++i) out.push_back(i < 0 ? '0' : d.digits[static_cast<size_t>(i)]);
  }
}

void AppendExponent(std::string& out, const Decimal& d, int min_exp_digits) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1, std::string::npos);
  }
  int exp = d.digits == "0" ? 0 : d.point - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  std::string e = std::to_string(std::abs(exp));
  if (static_cast<int>(e.size()) < min_exp_digits) out.append(static_cast<size_t>(min_exp_digits) - e.size(), '0');
  out += e;
}

std::string FormatFloatV(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  Decimal d = ShortestDecimal(x);
  std::string out;
  const int exp = d.digits == "0" ? 0 : d.point - 1;
  if (exp < -4 || exp >= 6)
    AppendExponent(out, d, 2);
  else
    AppendFixed(out, d);
  return out;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

size_t ValidRuneLen(std::string_view s, size_t i, char32_t* rune) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < left && b(k) >= 0x80 && b(k) <= 0xBF; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    *rune = static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F));
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 2) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (b(1) < lo || b(1) > hi || !cont(2)) return 0;
    *rune = static_cast<char32_t>(((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 2) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (b(1) < lo || b(1) > hi || !cont(2) || !cont(3)) return 0;
    *rune = static_cast<char32_t>(((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F));
    return 4;
  }
  return 0;
}

namespace {

// Go's unicode.IsPrint, approximated outside Latin-1: format and separator code points that
// Go escapes and that can reach a %q text here are treated as non-printing.
bool Printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = ValidRuneLen(s, i, &r);
    if (n == 0) {
      const auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (Printable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 0xF]);
        } else if (r < 0x10000) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace ruta::internal

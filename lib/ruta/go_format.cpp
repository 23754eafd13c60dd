/*
 * Turns doubles into decimal text and checks UTF-8 sequences. ShortestDecimal parses the
 * scientific text of std::to_chars into a sign, a digit string without the point, and a point
 * position. AppendFixed and AppendExponent lay such a Decimal out, and FormatFloatV chooses
 * between them by the decimal exponent. ValidRuneLen decodes one sequence per call, so a caller
 * can walk a string and react to each invalid byte.
 */
#include "ruta/go_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace ruta::internal {

Decimal ShortestDecimal(double x) {
  // to_chars without a precision gives the shortest round-trip digits: "-1.2345e+08".
  char buf[64];
  // Scientific form gives one digit before the point and an explicit exponent for every finite x,
  // so the parse below always sees one shape: 123.45 gives "1.2345e+02".
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  Decimal d;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.negative = true;
    ++i;
  }
  // The point is skipped, and the nd bound keeps writes inside digits.
  for (; i < s.size() && s[i] != 'e'; ++i)
    if (s[i] != '.' && d.nd < static_cast<int>(sizeof d.digits)) d.digits[d.nd++] = s[i];
  int exp = 0;
  if (i < s.size()) {
    ++i;  // 'e'
    if (i < s.size() && s[i] == '+') ++i;
    std::from_chars(s.data() + i, s.data() + s.size(), exp);
  }
  // d1.d2...e+X equals 0.d1d2... x 10^(X+1), so "1.2345e+02" gives point 3.
  d.point = exp + 1;
  return d;
}

namespace {
bool IsZero(const Decimal& d) { return d.nd == 1 && d.digits[0] == '0'; }
}  // namespace

void AppendFixed(std::string& out, const Decimal& d) {
  if (d.negative) out.push_back('-');
  const int nd = d.nd;
  if (d.point > 0) {
    // When point exceeds the digit count, zeros pad the whole part: digits "12" with point 4 gives
    // "1200".
    const int whole = d.point < nd ? d.point : nd;
    out.append(d.digits, static_cast<size_t>(whole));
    out.append(static_cast<size_t>(d.point - whole), '0');
  } else {
    out.push_back('0');
  }
  // A negative point puts zeros after the point: digits "12345" with point -1 gives "0.012345".
  if (nd > d.point) {
    out.push_back('.');
    if (d.point < 0) out.append(static_cast<size_t>(-d.point), '0');
    const int from = d.point < 0 ? 0 : d.point;
    out.append(d.digits + from, static_cast<size_t>(nd - from));
  }
}

void AppendExponent(std::string& out, const Decimal& d, int min_exp_digits) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.nd > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<size_t>(d.nd - 1));
  }
  const int exp = IsZero(d) ? 0 : d.point - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  std::string e = std::to_string(std::abs(exp));
  // With min_exp_digits 2, exponent 6 is written "e+06".
  if (static_cast<int>(e.size()) < min_exp_digits) out.append(static_cast<size_t>(min_exp_digits) - e.size(), '0');
  out += e;
}

std::string FormatFloatV(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  Decimal d = ShortestDecimal(x);
  std::string out;
  const int exp = IsZero(d) ? 0 : d.point - 1;
  // 1e6 has exponent 6 and gives "1e+06"; 123456 has exponent 5 and stays plain; 1e-5 gives
  // "1e-05".
  if (exp < -4 || exp >= 6)
    AppendExponent(out, d, 2);
  else
    AppendFixed(out, d);
  return out;
}

size_t ValidRuneLen(std::string_view s, size_t i, char32_t* rune) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < left && b(k) >= 0x80 && b(k) <= 0xBF; };
  // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    *rune = static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F));
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // b(1) is read directly below, so at least two bytes must remain; later bytes are bounded
    // inside cont.
    if (left < 2) return 0;
    // After E0 the second byte must be A0..BF, which excludes overlong forms; after ED it must be
    // 80..9F, which excludes surrogates.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (b(1) < lo || b(1) > hi || !cont(2)) return 0;
    *rune = static_cast<char32_t>(((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 2) return 0;
    // After F0 the second byte must be 90..BF, which excludes overlong forms; after F4 it must be
    // 80..8F, which excludes values above U+10FFFF.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (b(1) < lo || b(1) > hi || !cont(2) || !cont(3)) return 0;
    *rune = static_cast<char32_t>(((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F));
    return 4;
  }
  return 0;
}

}  // namespace ruta::internal

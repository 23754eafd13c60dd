// Number and text forms shared by the JSON writer and the argument texts: shortest decimal
// digits of a double, its plain and exponent layouts, %v of a float64 as Go's fmt writes it
// (1e+06, 123456, 1e-05), and UTF-8 validation with Go's rules. Internal to ruta.
#pragma once

#include <string>
#include <string_view>

namespace ruta::internal {

// The shortest decimal digits that read back to x (which must be finite), as
// 0.d1d2...dn x 10^(point): digits "12345" and point 3 stand for 123.45. Zero gives digits
// "0" and point 1.
struct Decimal {
  bool negative = false;
  char digits[24];  // at most 17 significant digits for a double
  int nd = 0;       // number of digits
  int point = 0;
};
Decimal ShortestDecimal(double x);

// Plain decimal layout of d (Go's 'f' format with the shortest digits).
void AppendFixed(std::string& out, const Decimal& d);
// d1[.d2...dn]e±X with at least min_exp_digits exponent digits.
void AppendExponent(std::string& out, const Decimal& d, int min_exp_digits);

// Length of the valid UTF-8 sequence at s[i] (i < s.size()), with its code point in *rune;
// 0 when the byte there does not start one. As Go's utf8.DecodeRune: overlong forms,
// surrogates and values above U+10FFFF are invalid.
size_t ValidRuneLen(std::string_view s, size_t i, char32_t* rune);

// %v of a float64: exponent form when the decimal exponent is below -4 or at least 6, with a
// sign and at least two exponent digits; NaN as "NaN", infinities as "+Inf" and "-Inf".
std::string FormatFloatV(double x);

}  // namespace ruta::internal

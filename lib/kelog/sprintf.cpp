/*
 * Formats a printf-style template against a list of Values, writing errors inline instead of
 * throwing. Sprintf runs one Printer per call. Run copies literal text and, for each directive,
 * parses flags, width and precision (taking '*' operands from the arguments) and decodes the verb.
 * It then passes the next argument to PrintArg, which dereferences references and dispatches on
 * the Value's kind to the Fmt helpers. Every helper writes into buf_ through Pad and WritePadding,
 * following the per-directive Flags in f_. Bad verbs, missing operands and leftover arguments
 * become "%!" markers in the output.
 */
#include "kelog/sprintf.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "kelog/text.h"

namespace kelog {

namespace {
// Index 16 holds the letter for the "0x" prefix, so digits[16] gives "x" or "X" to match the case
// of the digits.
constexpr char kLower[] = "0123456789abcdefx";
constexpr char kUpper[] = "0123456789ABCDEFX";
constexpr int kMaxWidth = 1000000;  // Go's tooLarge bound for widths and precisions

// Reset for every directive. plus_v and sharp_v receive + and # for %v, so the integer and float
// helpers no longer see those flags there.
struct Flags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

class Printer {
 public:
  std::string Run(std::string_view format, const KV& args);

 private:
  void WritePadding(int n) {
    if (n <= 0) return;
    // Zero padding applies only when '0' is set and '-' is not. A count of zero or less writes
    // nothing.
    buf_.append(static_cast<size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
  }
  void Pad(std::string_view s) {
    if (!f_.wid_present || f_.wid == 0) {
      buf_ += s;
      return;
    }
    // Width counts runes, not bytes. For example, width 5 and "é" (two bytes, one rune) give four
    // padding characters.
    int width = f_.wid - static_cast<int>(RuneCount(s));
    if (!f_.minus) {
      WritePadding(width);
      buf_ += s;
    } else {
      buf_ += s;
      WritePadding(width);
    }
  }
  std::string Truncate(std::string_view s) const {
    if (!f_.prec_present) return std::string(s);
    size_t i = 0;
    // Precision counts runes. For example, "héllo" with precision 2 keeps "hé", which is three
    // bytes.
    for (int n = 0; n < f_.prec && i < s.size(); ++n) {
      size_t w;
      DecodeRune(s.substr(i), &w);
      i += w;
    }
    return std::string(s.substr(0, i));
  }

  void PrintArg(const Value& arg, char32_t verb);
  void BadVerb(const Value& arg, char32_t verb);
  void FmtBool(bool v, const Value& arg, char32_t verb);
  void FmtIntegerVerb(uint64_t u, bool is_signed, const Value& arg, char32_t verb);
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void FmtFloatVerb(double v, int size, const Value& arg, char32_t verb);
  void FmtFloat(double v, int size, char32_t verb, int prec);
  void FmtComplex(const Value& arg, char32_t verb);
  void FmtString(std::string_view s, const Value& arg, char32_t verb);
  void FmtBytes(std::string_view b, const Value& arg, char32_t verb);
  void FmtS(std::string_view s) { Pad(Truncate(s)); }
  void FmtQ(std::string_view s);
  void FmtSx(std::string_view s, const char* digits);
  void FmtC(uint64_t u);
  void FmtQc(uint64_t u);
  void FmtUnicode(uint64_t u);

  std::string buf_;
  Flags f_;
  bool erroring_ = false;
};

void Printer::FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  // Builds the text in reverse: digits, zero fill, prefix, sign, then one reversal. For %05d of
  // -42: prec 4, "24" becomes "2400", then "2400-", and reversed "-0042".
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Two's-complement negation gives the magnitude as unsigned, which is correct even for the most
  // negative int64.
  if (negative) u = ~u + 1;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // Precision 0 with the value 0 prints no digits, only the width in spaces.
    if (prec == 0 && u == 0) {
      bool old = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    // With '0' and a width but no precision, the width becomes the digit count, minus one place
    // for any sign. That puts the zeros after the sign.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;
  }
  std::string out;
  do {
    out.push_back(digits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  while (static_cast<int>(out.size()) < prec) out.push_back('0');
  if (f_.sharp) {
    // The prefixes are appended backwards: "b0" and x-then-0 read "0b" and "0x" after reversal.
    // Octal adds a 0 only if the leading digit is not already 0.
    if (base == 2) {
      out += "b0";
    } else if (base == 8) {
      if (out.back() != '0') out.push_back('0');
    } else if (base == 16) {
      out.push_back(digits[16]);
      out.push_back('0');
    }
  }
  if (verb == 'O') out += "o0";
  if (negative) {
    out.push_back('-');
  } else if (f_.plus) {
    out.push_back('+');
  } else if (f_.space) {
    out.push_back(' ');
  }
  std::string rev(out.rbegin(), out.rend());
  bool old = f_.zero;
  // Zero fill is already in the digits, so Pad must not zero-pad again.
  f_.zero = false;
  Pad(rev);
  f_.zero = old;
}

void Printer::FmtC(uint64_t u) {
  // Code points above U+10FFFF print as U+FFFD.
  char32_t r = u > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(u);
  std::string s;
  AppendRune(&s, r);
  Pad(s);
}

void Printer::FmtQc(uint64_t u) {
  char32_t r = u > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(u);
  Pad(QuoteRune(r, f_.plus));
}

void Printer::FmtUnicode(uint64_t u) {
  std::string hex;
  do {
    hex.insert(hex.begin(), kUpper[u % 16]);
    u /= 16;
  } while (u != 0);
  // At least four hex digits, more when the precision is above four. For example, 0x41 prints
  // "U+0041".
  int prec = f_.prec_present && f_.prec > 4 ? f_.prec : 4;
  while (static_cast<int>(hex.size()) < prec) hex.insert(hex.begin(), '0');
  bool old = f_.zero;
  f_.zero = false;
  Pad("U+" + hex);
  f_.zero = old;
}

void Printer::FmtIntegerVerb(uint64_t u, bool is_signed, const Value& arg, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd': FmtInteger(u, 10, is_signed, verb, kLower); break;
    case 'b': FmtInteger(u, 2, is_signed, verb, kLower); break;
    case 'o':
    case 'O': FmtInteger(u, 8, is_signed, verb, kLower); break;
    case 'x': FmtInteger(u, 16, is_signed, verb, kLower); break;
    case 'X': FmtInteger(u, 16, is_signed, verb, kUpper); break;
    case 'c': FmtC(u); break;
    case 'q': FmtQc(u); break;
    case 'U': FmtUnicode(u); break;
    default: BadVerb(arg, verb);
  }
}

void Printer::FmtBool(bool v, const Value& arg, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(v ? "true" : "false");
  } else {
    BadVerb(arg, verb);
  }
}

// A prec of -1 asks for the shortest form. The result always starts with a sign character first,
// so the sign and padding handling below is the same for every path.
void Printer::FmtFloat(double v, int size, char32_t verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  std::string num;
  if (std::isnan(v)) {
    num = "+NaN";
  } else if (std::isinf(v)) {
    num = v > 0 ? "+Inf" : "-Inf";
  } else if (prec < 0 && (verb == 'g' || verb == 'G')) {
    // The shortest form is chosen using the value's bit size, 32 or 64.
    num = FormatFloat(v, size);
    if (verb == 'G') {
      for (char& c : num)
        if (c == 'e') c = 'E';
    }
  } else if (verb == 'x' || verb == 'X') {
    char tmp[64];
    auto r = size == 32 ? (prec < 0 ? std::to_chars(tmp, tmp + sizeof tmp, static_cast<float>(v), std::chars_format::hex)
                                    : std::to_chars(tmp, tmp + sizeof tmp, static_cast<float>(v),
                                                    std::chars_format::hex, prec))
                        : (prec < 0 ? std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::hex)
                                    : std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::hex, prec));
    std::string s(tmp, r.ptr);
    // The sign is taken off so "0x" goes after it, and put back at the end.
    bool neg = !s.empty() && s[0] == '-';
    if (neg) s.erase(0, 1);
    // Go spells the exponent with at least two digits: 0x1.8p+00.
    size_t p = s.find('p');
    std::string exp = s.substr(p + 2);
    if (exp.size() < 2) exp.insert(exp.begin(), '0');
    s = "0x" + s.substr(0, p + 2) + exp;
    if (verb == 'X') {
      for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    num = (neg ? "-" : "") + s;
  } else {
    char spec[8] = {'%', '.', '*', static_cast<char>(verb), 0};
    if (verb == 'v') spec[3] = 'g';
    // The spec is "%.*" plus the verb; a missing precision means 6. snprintf first measures the
    // length, then writes with room for the NUL, which the final resize drops.
    int p = prec < 0 ? 6 : prec;
    int n = std::snprintf(nullptr, 0, spec, p, v);
    num.resize(static_cast<size_t>(n) + 1);
    std::snprintf(num.data(), num.size(), spec, p, v);
    num.resize(static_cast<size_t>(n));
  }
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are never zero-padded. NaN drops its sign unless '+' or ' ' asked for one.
  if (num[1] == 'I' || num[1] == 'N') {
    bool old = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = old;
    return;
  }
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits. For %08.2f of -3.5: "-3.50" becomes "-" +
    // "000" + "3.50".
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      buf_ += num[0];
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1, std::string::npos);
      return;
    }
    Pad(num);
    return;
  }
  // A positive number without '+' drops its leading '+' sign.
  Pad(std::string_view(num).substr(1));
}

void Printer::FmtFloatVerb(double v, int size, const Value& arg, char32_t verb) {
  switch (verb) {
    case 'v': FmtFloat(v, size, 'g', -1); break;
    case 'g':
    case 'G':
    case 'x':
    case 'X': FmtFloat(v, size, verb, -1); break;
    case 'f':
    case 'F':
    case 'e':
    case 'E': FmtFloat(v, size, verb, 6); break;
    default: BadVerb(arg, verb);
  }
}

void Printer::FmtComplex(const Value& arg, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
    case 'f':
    case 'F':
    case 'e':
    case 'E': {
      int size = arg.is_float32() ? 32 : 64;
      // The real part prints with the caller's flags. '+' is forced for the imaginary part so its
      // sign always shows, giving "(1+2i)". Width applies to each part separately.
      bool old = f_.plus;
      buf_ += '(';
      FmtFloatVerb(arg.float_value(), size, arg, verb);
      f_.plus = true;
      FmtFloatVerb(arg.imag_value(), size, arg, verb);
      buf_ += "i)";
      f_.plus = old;
      break;
    }
    default: BadVerb(arg, verb);
  }
}

void Printer::FmtQ(std::string_view s) {
  std::string t = Truncate(s);
  // With '#', a backquoted raw string is used if the text has no backquote and every rune is
  // printable or a tab, excluding U+FEFF. A byte that fails to decode (U+FFFD of width 1) forces
  // the quoted form.
  if (f_.sharp && t.find('`') == std::string::npos) {
    bool plain = true;
    for (size_t i = 0; i < t.size() && plain;) {
      size_t w;
      char32_t r = DecodeRune(std::string_view(t).substr(i), &w);
      plain = (r == 0xFFFD && w == 1) ? false : (r == '\t' || (IsPrintRune(r) && r != 0xFEFF));
      i += w;
    }
    if (plain) {
      Pad("`" + t + "`");
      return;
    }
  }
  Pad(Quote(t, f_.plus));
}

void Printer::FmtSx(std::string_view s, const char* digits) {
  size_t length = s.size();
  if (f_.prec_present && static_cast<size_t>(f_.prec) < length) length = static_cast<size_t>(f_.prec);
  // Total width is computed first to place the padding: two digits per byte. With ' ', separators
  // go between bytes, and with '#' each byte gets its own prefix. For "ab" with "% #x": 4, doubled
  // to 8, plus 1 gives 9, matching "0x61 0x62".
  int width = 2 * static_cast<int>(length);
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += static_cast<int>(length) - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // Empty input prints only the width in padding.
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf_ += '0';
    buf_ += digits[16];
  }
  for (size_t i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_ += ' ';
      if (f_.sharp) {
        buf_ += '0';
        buf_ += digits[16];
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    buf_ += digits[c >> 4];
    buf_ += digits[c & 15];
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

void Printer::FmtString(std::string_view s, const Value& arg, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      break;
    case 's': FmtS(s); break;
    case 'x': FmtSx(s, kLower); break;
    case 'X': FmtSx(s, kUpper); break;
    case 'q': FmtQ(s); break;
    default: BadVerb(arg, verb);
  }
}

void Printer::FmtBytes(std::string_view b, const Value& arg, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd':
      buf_ += '[';
      // %v and %d print a decimal list such as "[1 2 3]". Each byte goes through FmtInteger, so
      // width and flags apply per element.
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) buf_ += ' ';
        FmtInteger(static_cast<unsigned char>(b[i]), 10, false, verb, kLower);
      }
      buf_ += ']';
      break;
    case 's': FmtS(b); break;
    case 'x': FmtSx(b, kLower); break;
    case 'X': FmtSx(b, kUpper); break;
    case 'q': FmtQ(b); break;
    default: BadVerb(arg, verb);
  }
}

void Printer::BadVerb(const Value& arg, char32_t verb) {
  // erroring_ makes a Duration inside the marker print as its integer. The marker reads "%!" +
  // verb + "(" + type name + "=" + value + ")".
  erroring_ = true;
  buf_ += "%!";
  AppendRune(&buf_, verb);
  buf_ += '(';
  if (arg.kind() != Value::Kind::kNil) {
    buf_ += arg.TypeName();
    buf_ += '=';
    PrintArg(arg, 'v');
  } else {
    buf_ += "<nil>";
  }
  buf_ += ')';
  erroring_ = false;
}

void Printer::PrintArg(const Value& in, char32_t verb) {
  if (in.kind() == Value::Kind::kRef) {
    Value v;
    // References are resolved recursively. An exception from Deref becomes a PANIC marker in the
    // output instead of escaping Sprintf.
    try {
      v = in.Deref();
    } catch (const std::exception& e) {
      buf_ += "%!v(PANIC=";
      buf_ += e.what();
      buf_ += ')';
      return;
    } catch (...) {
      buf_ += "%!v(PANIC=unknown exception)";
      return;
    }
    PrintArg(v, verb);
    return;
  }
  const Value& arg = in;
  using K = Value::Kind;
  if (arg.kind() == K::kNil) {
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(arg, verb);
    }
    return;
  }
  // %T prints the type name for any non-nil value, through FmtS, so width and precision still
  // apply.
  if (verb == 'T') {
    FmtS(arg.TypeName());
    return;
  }
  switch (arg.kind()) {
    case K::kBool: FmtBool(arg.bool_value(), arg, verb); break;
    case K::kInt: FmtIntegerVerb(static_cast<uint64_t>(arg.int_value()), true, arg, verb); break;
    case K::kUint:
    case K::kHex:
    case K::kUintptr: FmtIntegerVerb(arg.uint_value(), false, arg, verb); break;
    case K::kFloat: FmtFloatVerb(arg.float_value(), arg.is_float32() ? 32 : 64, arg, verb); break;
    case K::kComplex: FmtComplex(arg, verb); break;
    case K::kText: FmtString(arg.text(), arg, verb); break;
    case K::kBytes: FmtBytes(arg.text(), arg, verb); break;
    case K::kDuration:
      // time.Duration: its String() for the text verbs (unless printing a fault), else an int64.
      if (!erroring_ && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
        FmtString(FormatDuration(arg.int_value()), arg, verb);
      } else {
        FmtIntegerVerb(static_cast<uint64_t>(arg.int_value()), true, arg, verb);
      }
      break;
    case K::kTime:
    case K::kError:
    case K::kOther:
      if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
        FmtString(arg.DefaultText(), arg, verb);
      } else {
        BadVerb(arg, verb);
      }
      break;
    case K::kNil:
    case K::kRef: break;  // handled above
  }
}

// Reads a decimal number at format[*i]; sets *present when there was at least one digit.
int ParseNum(std::string_view format, size_t* i, bool* present) {
  *present = false;
  int n = 0;
  // The guard runs before each multiply, so n stays well inside int. For "12x", the result is 12
  // and *i is left at 'x'.
  while (*i < format.size() && format[*i] >= '0' && format[*i] <= '9') {
    if (n > kMaxWidth) {  // overflow guard; Go reports such numbers as absent
      *present = false;
      return 0;
    }
    n = n * 10 + (format[*i] - '0');
    *present = true;
    ++*i;
  }
  return n;
}

// An int operand for '*'. Returns false (and 0) when the operand is missing, not an integer
// or out of range.
bool IntFromArg(const KV& args, size_t* arg_num, int* out) {
  *out = 0;
  if (*arg_num >= args.size()) return false;
  Value v = args[*arg_num];
  // The operand is used up even when it turns out not to be a usable integer.
  ++*arg_num;
  try {
    v = v.Deref();
  } catch (...) {
    return false;
  }
  if (v.kind() == Value::Kind::kInt) {
    int64_t n = v.int_value();
    // Only values within plus or minus kMaxWidth are accepted as widths or precisions.
    if (n < -kMaxWidth || n > kMaxWidth) return false;
    *out = static_cast<int>(n);
    return true;
  }
  if (v.kind() == Value::Kind::kUint) {
    uint64_t n = v.uint_value();
    if (n > static_cast<uint64_t>(kMaxWidth)) return false;
    *out = static_cast<int>(n);
    return true;
  }
  return false;
}

std::string Printer::Run(std::string_view format, const KV& args) {
  size_t arg_num = 0;
  size_t end = format.size();
  for (size_t i = 0; i < end;) {
    size_t last = i;
    while (i < end && format[i] != '%') ++i;
    if (i > last) buf_.append(format.substr(last, i - last));
    if (i >= end) break;
    ++i;  // skip '%'
    // Flags from the previous directive must not carry over.
    f_ = Flags{};
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        // '0' is ignored once '-' has been seen, and a later '-' clears it.
        f_.zero = !f_.minus;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }
    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(args, &arg_num, &f_.wid);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      // A negative '*' width means left-justify with its absolute value, as '-' would.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
    } else {
      f_.wid = ParseNum(format, &i, &f_.wid_present);
    }
    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(args, &arg_num, &f_.prec);
        // A negative '*' precision counts as absent and is reported with BADPREC.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
      } else {
        f_.prec = ParseNum(format, &i, &f_.prec_present);
        // A '.' with no digits means precision 0, so "%.s" prints nothing.
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }
    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }
    size_t w;
    char32_t verb = DecodeRune(format.substr(i), &w);
    i += w;
    // "%%" prints one '%' and uses no argument.
    if (verb == '%') {
      buf_ += '%';
      continue;
    }
    // A verb with no argument left prints "%!<verb>(MISSING)" and the scan continues.
    if (arg_num >= args.size()) {
      buf_ += "%!";
      AppendRune(&buf_, verb);
      buf_ += "(MISSING)";
      continue;
    }
    if (verb == 'v') {
      f_.sharp_v = f_.sharp;
      f_.sharp = false;
      f_.plus_v = f_.plus;
      f_.plus = false;
    }
    PrintArg(args[arg_num], verb);
    ++arg_num;
  }
  // Unused arguments are listed after the output as type=value pairs, or <nil>, with fresh flags
  // so the last directive's flags do not apply.
  if (arg_num < args.size()) {
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) buf_ += ", ";
      const Value& a = args[k];
      if (a.kind() == Value::Kind::kNil) {
        buf_ += "<nil>";
      } else {
        try {
          buf_ += a.TypeName();
        } catch (...) {
          buf_ += "?";
        }
        buf_ += '=';
        PrintArg(a, 'v');
      }
    }
    buf_ += ')';
  }
  // buf_ is moved out, so a Printer is good for one Run only.
  return std::move(buf_);
}
}  // namespace

std::string Sprintf(std::string_view format, const KV& args) {
  // A fresh Printer per call means calls share no state.
  Printer p;
  return p.Run(format, args);
}

}  // namespace kelog

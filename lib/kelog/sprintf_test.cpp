/*
 * Table tests that pin Sprintf's output to the text Go's fmt.Sprintf gives for the same format and
 * operands, grouped by verb family: text and integers, floats, fault markers, and type names with
 * the library's other operand kinds. Each TEST builds a list of Case rows and hands it to
 * RunTable, which formats every row and compares the result with the expected text.
 */
#include "kelog/sprintf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using kelog::Bytes;
using kelog::KV;
using kelog::Sprintf;

// One table row: a format, the operands passed as the KV list, and the exact expected output.
struct Case {
  const char* format;
  KV args;
  std::string want;
};

// Runs every row even after a mismatch, since EXPECT_EQ does not stop the test; SCOPED_TRACE tags
// any failure with the row's format so the failing case can be found.
void RunTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Sprintf(c.format, c.args), c.want);
  }
}

// Covers integer flags, padding and string verbs; the row "%08.3d" shows that a precision turns
// off zero padding, giving "     005", and "%.0d" with 0 prints nothing at all.
TEST(SprintfTest, TextAndIntegers) {
  RunTable({
      {"plain", {}, "plain"},
      {"%s|%v", {"x", "y"}, "x|y"},
      {"%d", {42}, "42"},
      {"%d %d", {int64_t{-7}, uint64_t{18446744073709551615ULL}}, "-7 18446744073709551615"},
      {"%5d|%-5d|%05d", {42, 42, -42}, "   42|42   |-0042"},
      {"%+d|% d", {5, 5}, "+5| 5"},
      {"%x %X %#x %x", {255, 255, 255, -255}, "ff FF 0xff -ff"},
      {"%o %#o %b", {8, 8, 5}, "10 010 101"},
      {"%08.3d|%-08d|", {5, 5}, "     005|5       |"},
      {"%.0d|", {0}, "|"},
      {"%c|%3c|%q", {0x4E2D, 65, 65}, "\xe4\xb8\xad|  A|'A'"},
      {"%U %U", {65, 0x1F600}, "U+0041 U+1F600"},
      {"%q", {"a\"b\n"}, "\"a\\\"b\\n\""},
      {"%+q", {"\xe4\xb8\xad"}, "\"\\u4e2d\""},
      {"%#q", {"back"}, "`back`"},
      {"%#v", {"x"}, "\"x\""},
      {"%x|% x|%#x|% #X", {"hi", "hi", "hi", "hi"}, "6869|68 69|0x6869|0X68 0X69"},
      {"%.2s|%6s|%-6s|", {"\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", "\xe4\xb8\xad", "ab"},
       "\xe4\xb8\xad\xe6\x96\x87|     \xe4\xb8\xad|ab    |"},
      {"%t %v", {true, false}, "true false"},
      {"100%% %d%%", {5}, "100% 5%"},
      {"%5%", {}, "%"},
  });
}

// Rounding here is half to even: %.0f gives 2 for 2.5 and 4 for 3.5; infinities are padded with
// blanks even under the '0' flag.
TEST(SprintfTest, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  RunTable({
      {"%v %v %v", {1e6, 0.5, 1e-5}, "1e+06 0.5 1e-05"},
      {"%v", {0.1f}, "0.1"},
      {"%g %g %G", {100000.0, 1e21, 1e21}, "100000 1e+21 1E+21"},
      {"%f|%.2f|%.0f|%.0f", {3.14159, 3.14159, 2.5, 3.5}, "3.141590|3.14|2|4"},
      {"%8.3f|%-8.3f|%08.3f|%+.1f", {3.14159, 3.14159, -3.14159, 2.0}, "   3.142|3.142   |-003.142|+2.0"},
      {"%e|%+.2e|%E", {123456.0, 12345.678, 0.5}, "1.234560e+05|+1.23e+04|5.000000E-01"},
      {"%6.2v|%.3g", {3.14159, 2.0}, "   3.1|2"},
      {"%f|%5.1f|%05.1f|%v|%v", {inf, -inf, -inf, std::nan(""), -inf}, "+Inf| -Inf| -Inf|NaN|-Inf"},
      {"%x|%X", {3.5, 1.0}, "0x1.cp+01|0X1P+00"},
      {"%v|%.1f", {std::complex<double>(1, 2), std::complex<double>(1, -2)}, "(1+2i)|(1.0-2.0i)"},
      {"%d", {1.5}, "%!d(float64=1.5)"},
  });
}

// Each want is the exact fault marker text; "%-" with one operand shows that a dangling flag
// yields NOVERB and the unused operand is then reported as EXTRA.
TEST(SprintfTest, FaultsAsGoWritesThem) {
  RunTable({
      {"%d", {"x"}, "%!d(string=x)"},
      {"%s", {42}, "%!s(int=42)"},
      {"%t", {1}, "%!t(int=1)"},
      {"%z", {1}, "%!z(int=1)"},
      {"%s", {}, "%!s(MISSING)"},
      {"%d %d", {1}, "1 %!d(MISSING)"},
      {"%d", {1, "a", 2.5}, "1%!(EXTRA string=a, float64=2.5)"},
      {"hi", {nullptr}, "hi%!(EXTRA <nil>)"},
      {"%", {}, "%!(NOVERB)"},
      {"%-", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%d|%v|%s|%T", {nullptr, nullptr, nullptr, nullptr}, "%!d(<nil>)|<nil>|%!s(<nil>)|<nil>"},
      {"%*d|%-*d|", {5, 42, 5, 42}, "   42|42   |"},
      {"%*d", {"x", 42}, "%!(BADWIDTH)42"},
      {"%.*f|%.*d", {2, 3.14159, "p", 7}, "3.14|%!(BADPREC)7"},
      {"%[1]d", {5}, "%![(int=5)1]d"},
  });
}

TEST(SprintfTest, TypeNamesAndOtherKinds) {
  using namespace std::chrono_literals;
  // A scoped enum whose value is 2 checks that %d prints an enum's underlying number.
  enum class Color { kRed = 2 };
  RunTable({
      {"%T %T %T %T %T", {1, "s", 1.5, true, 0.5f}, "int string float64 bool float32"},
      {"%T %T %T %T", {int64_t{1}, uint8_t{1}, 1u, int16_t{1}}, "int64 uint8 uint int16"},
      {"%T %T %T", {Bytes("x"), 1500ms, kelog::Hex32(1)}, "[]uint8 time.Duration kelog.Hex32"},
      {"%T", {std::runtime_error("x")}, "std::runtime_error"},
      {"%s|%v|%q", {std::runtime_error("boom"), std::runtime_error("boom"), std::runtime_error("a\"")},
       "boom|boom|\"a\\\"\""},
      {"%d", {std::runtime_error("boom")}, "%!d(std::runtime_error=boom)"},
      {"%v|%d|%s", {1500ms, 1500ms, 2h}, "1.5s|1500000000|2h0m0s"},
      {"%z", {1500ms}, "%!z(time.Duration=1500000000)"},
      {"%v|%s|%d|%x", {Bytes("hi"), Bytes("hi"), Bytes("hi"), Bytes("\x01\xab")}, "[104 105]|hi|[104 105]|01ab"},
      {"%v|%x|%v", {kelog::Hex8(0xab), kelog::Hex32(0xab), kelog::Uintptr(16)}, "171|ab|16"},
      {"%v|%d", {std::vector<int>{1, 2, 3}, Color::kRed}, "[1 2 3]|2"},
      {"%v", {kelog::Ref([] { return kelog::Value(7); })}, "7"},
      {"%v", {kelog::Ref([]() -> kelog::Value { throw std::runtime_error("gone"); })}, "%!v(PANIC=gone)"},
  });
}

}  // namespace

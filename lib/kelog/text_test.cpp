/*
 * Table-driven tests pin the exact text produced by the kelog formatting helpers: floats,
 * durations, line cleaning, hex dumps, Go-style quoting and record time stamps. Each case table
 * runs through a loop that uses SCOPED_TRACE, so a failure names the expected text, or the printed
 * input for SanitizeLines. The expectations follow Go's printing rules, so any change to the
 * helpers must keep these byte-exact outputs.
 */
#include "kelog/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelog/item.h"

namespace {

using kelog::FormatDuration;
using kelog::FormatFloat;

// Plain notation covers 1e-4 up to just below 1e6, so 999999 stays plain and 1e6 becomes "1e+06".
// Outside that range the exponent carries a sign and at least two digits, as in "1e-05". Negative
// zero keeps its sign, and the infinities carry an explicit sign.
TEST(FormatFloatTest, ShortestFormWithGoExponentThresholds) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {100, "100"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.v), c.want);
  }
  // Single precision: shortest for float32, or widened to double first.
  EXPECT_EQ(FormatFloat(0.1f, 32), "0.1");
  // Widening 0.1f to double exposes float32's binary error, so the shortest single-precision text
  // needs the bit size 32 argument.
  EXPECT_EQ(FormatFloat(static_cast<double>(0.1f)), "0.10000000149011612");
}

// Zero prints as "0s", sub-microsecond values print in ns, and sub-second values use one
// fractional unit with trailing zeros trimmed. From one second up the form is h/m/s, and once
// hours appear the zero minutes and seconds stay. INT64_MIN checks that the magnitude
// 9223372036854775808 ns is printed without overflowing on negation.
TEST(FormatDurationTest, GoCompactForm) {
  using namespace std::chrono;
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {duration_cast<nanoseconds>(100ms).count(), "100ms"},
      {1500000, "1.5ms"},
      {duration_cast<nanoseconds>(1500ms).count(), "1.5s"},
      {duration_cast<nanoseconds>(1s).count(), "1s"},
      {duration_cast<nanoseconds>(90s + 500ms).count(), "1m30.5s"},
      {duration_cast<nanoseconds>(1h).count(), "1h0m0s"},
      {duration_cast<nanoseconds>(2h + 45min).count(), "2h45m0s"},
      {-duration_cast<nanoseconds>(1s).count(), "-1s"},
      {-1500, "-1.5\xC2\xB5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.ns), c.want);
  }
}

// Line breaks are \n, \r\n or a lone \r, and a trailing break adds no empty line. Other white
// space becomes one space, while control, format and private-use characters are dropped. Each bad
// byte of a truncated sequence gets its own U+FFFD, which is why the two-byte prefix yields two.
// Empty input yields one empty line.
TEST(SanitizeLinesTest, CleansAndSplits) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"abc", {"abc"}},
      {"", {""}},
      {" \t\r\n", {""}},
      {"a \t\r\n", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb", {"a", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n\nx", {"", "", "x"}},
      {"a\tb\vc\fd", {"a b c d"}},
      {"a\x01\x7f" "b", {"ab"}},
      {"\xe6\x96\x87\xe4\xbb\xb6", {"\xe6\x96\x87\xe4\xbb\xb6"}},  // printable CJK stays
      {"a\xc2\xa0" "b", {"a b"}},                                 // U+00A0 is white space
      {"a\xe3\x80\x80" "b", {"a b"}},                             // U+3000 too
      {"a\xe2\x80\x8b" "b", {"ab"}},                              // U+200B format char: dropped
      {"a\xc2\x85" "b", {"a b"}},                                 // NEL: white space
      {"a\xee\x80\x80" "b", {"ab"}},                              // private use: dropped
      {"a\xff" "b", {"a\xef\xbf\xbd" "b"}},                       // invalid byte -> U+FFFD
      {"a\xe6\x96", {"a\xef\xbf\xbd\xef\xbf\xbd"}},               // truncated sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(kelog::SanitizeLines(c.in), c.want);
  }
}

// Each row holds 16 bytes: an 8-digit hex offset, two spaces, and the bytes with an extra space
// after the eighth. Short rows are padded so the bar column stays aligned, and non-printable bytes
// show as '.' between the bars. Rows are joined by newlines, and empty input gives an empty
// string.
TEST(HexDumpTest, CanonicalLayoutWithoutTrailingNewline) {
  EXPECT_EQ(kelog::HexDump(""), "");
  EXPECT_EQ(kelog::HexDump("hi\n"), "00000000  68 69 0a                                          |hi.|");
  // The explicit length 18 is needed because the literal holds a NUL; without it the string would
  // end after "hello world\n".
  EXPECT_EQ(kelog::HexDump(std::string("hello world\n\0\1\2\3ab", 18)),
            "00000000  68 65 6c 6c 6f 20 77 6f  72 6c 64 0a 00 01 02 03  |hello world.....|\n"
            "00000010  61 62                                             |ab|");
  // Exactly eight and sixteen bytes: the group gap and the bar column stay in place.
  EXPECT_EQ(kelog::HexDump("abcdefgh"), "00000000  61 62 63 64 65 66 67 68                           |abcdefgh|");
  EXPECT_EQ(kelog::HexDump(std::string(16, '\x80')),
            "00000000  80 80 80 80 80 80 80 80  80 80 80 80 80 80 80 80  |................|");
}

TEST(QuoteTest, GoStringLiterals) {
  struct Case {
    std::string in;
    bool ascii;
    const char* want;
  } cases[] = {
      {"abc", false, "\"abc\""},
      {"a\"b\\c", false, "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", false, "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\x01\x7f", false, "\"\\x01\\x7f\""},
      {"\xff", false, "\"\\xff\""},
      {"\xe4\xb8\xad", false, "\"\xe4\xb8\xad\""},
      {"\xe4\xb8\xad", true, "\"\\u4e2d\""},
      {"\xf0\x9f\x98\x80", true, "\"\\U0001f600\""},
      {"\xc2\xa0", false, "\"\\u00a0\""},
      {"\xef\xbf\xbd", false, "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(kelog::Quote(c.in, c.ascii), c.want);
  }
  EXPECT_EQ(kelog::QuoteRune('A'), "'A'");
  EXPECT_EQ(kelog::QuoteRune('\''), "'\\''");
  EXPECT_EQ(kelog::QuoteRune('\n'), "'\\n'");
}

TEST(FormatStampTest, RecordTimeStamp) {
  // 2024-05-01 08:30:00.123 in Asia/Shanghai (the suite runs with TZ=Asia/Shanghai).
  sys::TimePoint t{std::chrono::milliseconds(1714523400123LL)};
  // The layout is date, underscore, time, three millisecond digits, then the local UTC offset as
  // ±hhmm.
  EXPECT_EQ(kelog::FormatStamp(t), "20240501_083000.123+0800");
  // Milliseconds are truncated, not rounded.
  EXPECT_EQ(kelog::FormatStamp(t + std::chrono::microseconds(999)), "20240501_083000.123+0800");
}

}  // namespace

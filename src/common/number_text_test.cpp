// The number texts of the device lists and exports: Go's decoding and printing rules.
#include "common/number_text.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>

namespace {

namespace json = boost::json;

TEST(NumberText, PlainDecimal) {
  struct Case {
    double x;
    const char* want;
  };
  // The cases reach each branch of the point placement: at or below zero (1e-7, 1.5e-10), at or
  // past the digits (1e21, 100), and inside them (120.5), plus the early returns for 0, NaN and
  // infinity.
  const Case cases[] = {
      {0, "0"},
      {120.5, "120.5"},
      {30.123456, "30.123456"},
      {-2.25, "-2.25"},
      {1e-7, "0.0000001"},
      {1.5e-10, "0.00000000015"},
      {1e21, "1000000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100, "100"},
      {std::nan(""), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(common::PlainDecimal(c.x), c.want);
    if (std::isfinite(c.x)) {
      // Each finite case must read back to the same double, which checks that the plain text is
      // exact and not just short.
      EXPECT_EQ(common::ReadDecimal(common::PlainDecimal(c.x)), c.x);
    }
  }
}

TEST(NumberText, ReadDecimalAndReadInt) {
  struct Case {
    const char* text;
    std::optional<double> dec;
    std::optional<int64_t> integer;
  };
  // Texts with a fraction or an exponent read as decimals but not as integers; 9223372036854775808
  // is a valid double but one past INT64_MAX, and the bordering blanks and doubled signs fail both
  // reads.
  const Case cases[] = {
      {"30.25", 30.25, std::nullopt},
      {"+1.5", 1.5, std::nullopt},
      {"-120", -120, -120},
      {"+7", 7, 7},
      {"1e3", 1000, std::nullopt},
      {"9223372036854775807", 9223372036854775807.0, INT64_MAX},
      {"-9223372036854775808", -9223372036854775808.0, INT64_MIN},
      {"9223372036854775808", 9223372036854775808.0, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"12a", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(common::ReadDecimal(c.text), c.dec);
    EXPECT_EQ(common::ReadInt(c.text), c.integer);
  }
}

TEST(NumberText, GoV) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Whole numbers such as 85 and 123456 print plainly, while 1000000 prints as 1e+06 and 0.00001
  // as 1e-05; the object case checks that members come out as a then b, whatever their order in
  // the JSON.
  const Case cases[] = {
      {"85", "85"},         {"85.5", "85.5"},     {"1000000", "1e+06"},       {"123456", "123456"},
      {"0.00001", "1e-05"}, {"\"77\"", "77"},     {"true", "true"},           {"null", "<nil>"},
      {"[1,\"a\"]", "[1 a]"}, {R"({"b":2,"a":[true]})", "map[a:[true] b:2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(common::GoV(json::parse(c.json)), c.want);
  }
}

}  // namespace

/*
 * Checks the writer's output byte for byte. Doubles are set beside the %v layout of
 * internal::FormatFloatV to show where the two differ, and non-finite numbers nested inside
 * containers must throw. Integers must stay exact, strings are escaped with escape_html off and
 * on, kReplyJson adds its indentation and trailing newline, and SortMembers and SortedObject put
 * members in byte order.
 */
#include "ruta/json.h"

#include <cmath>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "kelog/error.h"
#include "ruta/go_format.h"

namespace ruta {
namespace {

namespace json = boost::json;

// The two layouts switch to exponents at different points and pad exponents differently: 1e6 is
// "1000000" for the writer but "1e+06" for %v, and 1e-7 is "1e-7" against "1e-07".
struct NumberCase {
  double x;
  const char* json;  // the writer's layout
  const char* v;     // %v layout
};

// The writer's plain range includes its lower bound 1e-6, written 0.000001, and stops below 1e21:
// 1e20 comes out as 21 digits while 1e21 becomes "1e+21"; -0.0 keeps its sign.
TEST(JsonWriter, Doubles) {
  const NumberCase cases[] = {
      {0.0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1e-7, "1e-7", "1e-07"},
      {1.5e-7, "1.5e-7", "1.5e-07"},
      {1e-6, "0.000001", "1e-06"},
      {0.000001234, "0.000001234", "1.234e-06"},
      {1e-10, "1e-10", "1e-10"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-05"},
      {0.1, "0.1", "0.1"},
      {2.5, "2.5", "2.5"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      {100000, "100000", "100000"},
      {123456, "123456", "123456"},
      {123456.7, "123456.7", "123456.7"},
      {999999, "999999", "999999"},
      {1e6, "1000000", "1e+06"},
      {1234567, "1234567", "1.234567e+06"},
      {123456789, "123456789", "1.23456789e+08"},
      {1e20, "100000000000000000000", "1e+20"},
      {1e21, "1e+21", "1e+21"},
      {-1.25e22, "-1.25e+22", "-1.25e+22"},
      {1e100, "1e+100", "1e+100"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {-2.5e-300, "-2.5e-300", "-2.5e-300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(FormatJsonNumber(c.x), c.json);
    EXPECT_EQ(WriteJson(json::value(c.x)), c.json);
    EXPECT_EQ(internal::FormatFloatV(c.x), c.v);
  }
}

TEST(JsonWriter, NonFiniteNumbersRaise) {
  const std::pair<double, const char*> cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [x, text] : cases) {
    SCOPED_TRACE(text);
    // The NaN or infinity sits in an object inside an array, so the case checks that nesting does
    // not hide it from the writer.
    json::array nested{1, json::object{{"x", x}}};
    try {
      (void)WriteJson(nested, kReplyJson);
      ADD_FAILURE() << "no exception";
    } catch (const kelog::Error& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

// Integers are written from their own type, not through double: 9007199254740993 is 2^53+1, which
// a double cannot hold, and uint64 max keeps all 20 digits.
TEST(JsonWriter, Scalars) {
  const std::pair<json::value, const char*> cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {json::value(int64_t{0}), "0"},
      {json::value(int64_t{-42}), "-42"},
      {json::value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {json::value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {json::value(int64_t{9007199254740993}), "9007199254740993"},  // beyond double precision
  };
  for (const auto& [v, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(WriteJson(v), text);
  }
}

struct StringCase {
  std::string in;
  std::string plain;  // escape_html off
  std::string html;   // escape_html on
};

TEST(JsonWriter, Strings) {
  const StringCase cases[] = {
      {"", R"("")", R"("")"},
      {"abc 中文", R"("abc 中文")", R"("abc 中文")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")",
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a href=\"x\">&</a>", R"("<a href=\"x\">&</a>")", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      {"a\xe2\x82z", R"("a\ufffd\ufffdz")", R"("a\ufffd\ufffdz")"},   // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xc0\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},        // overlong NUL
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")", R"("x\u2028y\u2029")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(WriteJson(json::value(c.in)), c.plain);
    // JsonStyle{0, true, false} is compact with escape_html on, so only HTML escaping differs from
    // the default style.
    EXPECT_EQ(WriteJson(json::value(c.in), JsonStyle{0, true, false}), c.html);
    // Keys are escaped the same way.
    EXPECT_EQ(WriteJson(json::object{{c.in, 1}}, JsonStyle{0, true, false}), "{" + c.html + ":1}");
  }
}

// Empty containers stay as [] and {} on one line even when indented. kReplyJson indents by four
// and ends with a newline, while JsonStyle{2, false, false} indents by two with no newline after
// the closing bracket.
TEST(JsonWriter, NestingAndEmptyContainers) {
  json::object inner;
  inner["empty_list"] = json::array();
  inner["empty_map"] = json::object();
  json::object top;
  top["z"] = 1;  // insertion order is kept, not sorted
  top["a"] = json::array{1, "two", nullptr, json::array{}, json::array{2.5}};
  top["m"] = inner;

  EXPECT_EQ(WriteJson(top), R"({"z":1,"a":[1,"two",null,[],[2.5]],"m":{"empty_list":[],"empty_map":{}}})");
  EXPECT_EQ(WriteJson(top, kReplyJson),
            "{\n"
            "    \"z\": 1,\n"
            "    \"a\": [\n"
            "        1,\n"
            "        \"two\",\n"
            "        null,\n"
            "        [],\n"
            "        [\n"
            "            2.5\n"
            "        ]\n"
            "    ],\n"
            "    \"m\": {\n"
            "        \"empty_list\": [],\n"
            "        \"empty_map\": {}\n"
            "    }\n"
            "}\n");
  EXPECT_EQ(WriteJson(json::object(), kReplyJson), "{}\n");
  EXPECT_EQ(WriteJson(json::array(), kReplyJson), "[]\n");
  EXPECT_EQ(WriteJson(json::array{1, 2}, JsonStyle{2, false, false}), "[\n  1,\n  2\n]");
}

TEST(JsonWriter, SortedMembers) {
  // Byte order: upper case before lower case, and UTF-8 after ASCII.
  json::object obj;
  obj["b"] = 1;
  obj["中"] = 2;
  obj["B"] = 3;
  obj["a"] = 4;
  obj["ab"] = 5;
  SortMembers(obj);
  // "ab" follows "a" because a key sorts after its own prefix; both functions have to give this
  // same text.
  const char* want = R"({"B":3,"a":4,"ab":5,"b":1,"中":2})";
  EXPECT_EQ(WriteJson(obj), want);
  EXPECT_EQ(WriteJson(SortedObject({{"b", 1}, {"中", 2}, {"B", 3}, {"a", 4}, {"ab", 5}})), want);
}

}  // namespace
}  // namespace ruta

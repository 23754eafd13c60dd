/*
 * Checks DecodeJsonArgs against tables of bodies: accepted bodies by the exact name-to-text lists
 * they yield, failing bodies by the exact error text, and the nesting limit at its boundary. Each
 * table case starts from a map that already holds an unrelated "cookie" entry. The tests therefore
 * also show that a body only adds or replaces its own members, and that a failed body leaves the
 * map as it was.
 */
#include "ruta/json_args.h"

#include <gtest/gtest.h>

namespace ruta {
namespace {

struct DecodeCase {
  std::string body;
  // Only the members the body yields; the loop adds the preloaded cookie entry before comparing.
  http::Values want;
};

// Numbers pass through float64 and %v, so 1000000 reads back as "1e+06", 12.0 as "12" and -2.5e-7
// as "-2.5e-07". Nested arrays and objects become their %v text with map keys in byte order, upper
// case first.
TEST(JsonArgs, MembersBecomeTexts) {
  const DecodeCase cases[] = {
      {"", {}},
      {" \r\n\t", {}},
      {"null", {}},
      {"{}", {}},
      {R"({"s":"x y","e":""})", {{"s", {"x y"}}, {"e", {""}}}},
      {R"({"n":123456,"m":1000000,"f":0.5,"g":-2.5e-7,"i":12.0,"h":1e21})",
       {{"n", {"123456"}}, {"m", {"1e+06"}}, {"f", {"0.5"}}, {"g", {"-2.5e-07"}}, {"i", {"12"}}, {"h", {"1e+21"}}}},
      {R"({"t":true,"f":false,"z":null})", {{"t", {"true"}}, {"f", {"false"}}, {"z", {"<nil>"}}}},
      {R"({"a":[1,"b c",null,[],[true]]})", {{"a", {"[1 b c <nil> [] [true]]"}}}},
      {R"({"o":{"b":2,"a":{"y":[],"x":"s"},"B":null},"e":{}})",
       {{"o", {"map[B:<nil> a:map[x:s y:[]] b:2]"}}, {"e", {"map[]"}}}},
      // The first value only; whatever follows is not read.
      {R"( {"a":1} {"b":2} garbage)", {{"a", {"1"}}}},
      {R"({"a":1}x)", {{"a", {"1"}}}},
      {"null x", {}},
      // A repeated key: the later member wins.
      {R"({"k":"first","k":"second"})", {{"k", {"second"}}}},
      // Escapes, surrogate pairs, lone surrogates and invalid UTF-8.
      {R"({"s":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", {{"s", {"\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80"}}}},
      {R"({"s":"\ud800x\udc00"})", {{"s", {"\xef\xbf\xbdx\xef\xbf\xbd"}}}},
      {R"({"s":"\ud800\u0041"})", {{"s", {"\xef\xbf\xbd" "A"}}}},
      {"{\"s\":\"a\xffz\"}", {{"s", {"a\xef\xbf\xbdz"}}}},
      // Numbers below the double range read as 0, as in Go.
      {R"({"u":1e-400})", {{"u", {"0"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    http::Values got{{"cookie", {"kept"}}};
    EXPECT_EQ(DecodeJsonArgs(c.body, &got), std::nullopt);
    http::Values want = c.want;
    // No case body has a cookie member, so emplace adds the entry rather than meeting an existing
    // one.
    want.emplace("cookie", std::vector<std::string>{"kept"});
    EXPECT_EQ(got, want);
  }
}

// A member replaces the whole list of its name: the two texts of page give way to the single text
// "3".
TEST(JsonArgs, MemberReplacesEarlierList) {
  http::Values got{{"page", {"1", "2"}}};
  ASSERT_EQ(DecodeJsonArgs(R"({"page":3})", &got), std::nullopt);
  EXPECT_EQ(got, (http::Values{{"page", {"3"}}}));
}

struct ErrorCase {
  std::string body;
  std::string error;
};

// Worked cases: the byte 0xC3 is quoted as the Latin-1 character U+00C3, whose UTF-8 is C3 83. 01
// fails after the 0 because a leading zero ends the number. 1e400 overflows float64 and is an
// error, while 1e-400 in the table above reads as 0.
TEST(JsonArgs, DecoderErrors) {
  const std::string kMap = " into Go value of type map[string]interface {}";
  const ErrorCase cases[] = {
      {"{", "unexpected EOF"},
      {R"({"a")", "unexpected EOF"},
      {R"({"a":)", "unexpected EOF"},
      {R"({"a":-)", "unexpected EOF"},
      {R"({"a":"x)", "unexpected EOF"},
      {R"({"a":[1,)", "unexpected EOF"},
      {R"({"a":tr)", "unexpected EOF"},
      {"[1,2]", "json: cannot unmarshal array" + kMap},
      {R"("text")", "json: cannot unmarshal string" + kMap},
      {"12", "json: cannot unmarshal number" + kMap},
      {"true", "json: cannot unmarshal bool" + kMap},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'", "invalid character '\\'' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":01})", "invalid character '1' after object key:value pair"},
      {R"({"a":[1 2]})", "invalid character '2' after array element"},
      {R"({"a":[,]})", "invalid character ',' looking for beginning of value"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"a":nulL})", "invalid character 'L' in literal null (expecting 'l')"},
      {R"({"a":fx})", "invalid character 'x' in literal false (expecting 'a')"},
      {R"({"a":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"a":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"a":1e+})", "invalid character '}' in exponent of numeric literal"},
      {R"({"a":-x})", "invalid character 'x' in numeric literal"},
      {R"({"a":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"a":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"a\":\"x\ny\"}", "invalid character '\\n' in string literal"},
      {R"({"a":1e400})", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {R"({"a":[2,-1e999]})", "json: cannot unmarshal number -1e999 into Go value of type float64"},
      // The whole value is read before it is converted: syntax errors come first, and a top
      // level that is not an object hides the numbers inside it.
      {R"({"a":1e400,"b":x})", "invalid character 'x' looking for beginning of value"},
      {"[1e400]", "json: cannot unmarshal array" + kMap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    http::Values got{{"cookie", {"kept"}}};
    EXPECT_EQ(DecodeJsonArgs(c.body, &got), c.error);
    EXPECT_EQ(got, (http::Values{{"cookie", {"kept"}}}));  // nothing is taken from a failed body
  }
}

TEST(JsonArgs, NestingLimit) {
  // The outer object plus depth-1 brackets gives depth open levels; at 10001 the reader stops on
  // the last '[', so the error quotes that character.
  auto nested = [](int depth) {
    // The outer object counts as one level.
    return R"({"a":)" + std::string(static_cast<size_t>(depth - 1), '[') + std::string(static_cast<size_t>(depth - 1), ']') +
           "}";
  };
  // The map is shared: the first call adds member a, and the failing second call leaves it
  // untouched.
  http::Values got;
  EXPECT_EQ(DecodeJsonArgs(nested(10000), &got), std::nullopt);
  EXPECT_EQ(DecodeJsonArgs(nested(10001), &got), "invalid character '[' exceeded max depth");
}

}  // namespace
}  // namespace ruta

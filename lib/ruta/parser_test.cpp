/*
 * Exercises the parameter framework end to end: method sets, Init's table checks and normalising,
 * the single-text parsers, Parse over methods, content types and path segments, the Result
 * accessors, and the shared page and limit checks. The helpers P and MustInit build parsers from
 * tables shaped like the service's endpoints. Check runs one request and compares Errors, Given
 * and Values as whole containers, so any extra stored name fails a case. Most tests are tables of
 * cases labelled with SCOPED_TRACE.
 */
#include "ruta/parser.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kelog/error.h"
#include "ruta/args.h"
#include "ruta/request_for_test.h"

namespace ruta {
namespace {

using testing::MakeRequest;
using Strings = std::vector<std::string>;
using Ints = std::vector<int64_t>;
using Bools = std::vector<bool>;

// Arguments follow the order name, type, default, required, methods, check. Position and Memo keep
// their defaults, and tests set Position afterwards by table index.
Param P(std::string name, std::string type, DefaultValue def = {}, bool required = false, std::string methods = "",
        Validator check = nullptr) {
  Param p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  p.Default = std::move(def);
  p.Required = required;
  p.Methods = std::move(methods);
  p.Check = std::move(check);
  return p;
}

// EXPECT rather than ASSERT, so a failing Init is recorded and the unready parser is still
// returned.
Parser MustInit(std::string_view route, std::vector<Param> table) {
  Parser p;
  auto err = p.Init(route, std::move(table));
  EXPECT_EQ(err, std::nullopt);
  return p;
}

// Tables shaped like the service's endpoints.
Parser Login() {
  // Two required strings, one optional string and help. Because named parameters are sorted,
  // missing errors come out by name: "pass" before "user".
  return MustInit("/api/login", {PurposeEntry("获取访问令牌"), P("user", "string", {}, true), P("pass", "string", {}, true),
                                 P("app", "string"), HelpParam()});
}

Parser Device() {
  // name, longitude and latitude apply only to POST; page and limit carry the shared checks.
  return MustInit("/api/ui/device", {PurposeEntry("设备列表等"),
                                     P("t", "string", {}, true),
                                     P("category", "string", {}, true),
                                     P("zorid", "string"),
                                     P("status", "string"),
                                     P("name", "string", {}, false, "POST"),
                                     P("longitude", "string", {}, false, "POST"),
                                     P("latitude", "string", {}, false, "POST"),
                                     P("type", "string"),
                                     P("export", "string"),
                                     P("slabel", "int", 0),
                                     P("page", "int", 1, false, "", PageCheck()),
                                     P("limit", "int", 10, false, "", LimitCheck()),
                                     HelpParam()});
}

Parser Vidcam() {
  // ip applies only to POST and is required there; id is an int with default 0.
  return MustInit("/api/ui/vidcam", {PurposeEntry("摄像头列表等"), P("t", "string", {}, true), P("id", "int", 0),
                                     P("ip", "string", {}, true, "POST"), HelpParam()});
}

// ---------------------------------------------------------------------------------------
// Methods

TEST(HttpMethods, ValuesAndContains) {
  // list holds method names to build the set from, value the expected bit mask, and text the
  // expected String().
  struct Case {
    std::vector<std::string> list;
    uint32_t value;
    std::string text;
  };
  // The empty list has an all-ones value and so contains every known method. Any unknown name such
  // as PROPFIND zeroes the whole set, while the text keeps the given case and order.
  const Case cases[] = {
      {{}, ~uint32_t{0}, ""},
      {{"GET"}, 1, "GET"},
      {{"post", "Get"}, 3, "post,Get"},
      {{"DELETE", "HEAD", "OPTIONS", "PUT", "PATCH", "CONNECT", "TRACE"}, 4 | 8 | 16 | 32 | 64 | 128 | 256,
       "DELETE,HEAD,OPTIONS,PUT,PATCH,CONNECT,TRACE"},
      {{"GET", "PROPFIND"}, 0, "GET,PROPFIND"},
  };
  // PROPFIND is included as a method that no set contains.
  const char* methods[] = {"GET", "POST", "DELETE", "HEAD", "OPTIONS", "PUT", "PATCH", "CONNECT", "TRACE", "PROPFIND"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<HttpMethod> list;
    for (const auto& m : c.list) list.emplace_back(m);
    HttpMethods ms(list);
    EXPECT_EQ(ms.Value(), c.value);
    EXPECT_EQ(ms.String(), c.text);
    for (const char* m : methods) {
      // Contains must agree with the bit mask for each method name.
      const bool want = (c.value & MethodValue(m)) != 0;
      EXPECT_EQ(ms.Contains(m), want) << m;
    }
    // No list contains an unknown method, not even the empty one.
    EXPECT_FALSE(ms.Contains("PROPFIND"));
  }
  // MethodValue ignores case ("patch" is 64) and returns 0 for an unknown name.
  EXPECT_EQ(MethodValue("patch"), 64u);
  EXPECT_EQ(MethodValue("GETX"), 0u);
  // A default-constructed set is empty and so contains every known method, in any case.
  EXPECT_TRUE(HttpMethods().Contains("get"));
}

// ---------------------------------------------------------------------------------------
// Init

TEST(ParserInit, Errors) {
  struct Case {
    const char* what;
    std::vector<Param> table;
    std::string error;
  };
  // Each expected error is the first problem Init meets while walking the table in order.
  std::vector<Case> cases = {
      {"duplicate name", {P("a", "int"), P("b", ""), P("a", "string")}, "arg name 'a' duplicated"},
      {"second purpose entry", {PurposeEntry("x"), PurposeEntry("y")}, "arg name '' duplicated"},
      {"unknown method", {P("a", "", {}, false, "GET, GIT")}, "invalid HTTP method \"GIT\" (arg:a)"},
      {"method quoted as %q", {P("a", "", {}, false, "P\"OST\t")}, "invalid HTTP method \"P\\\"OST\" (arg:a)"},
      {"int given double", {P("n", "int", 1.5)}, "default value of 'n' must be int or int64 (given: float64)"},
      {"int given text", {P("n", "INT", std::string("1"))}, "default value of 'n' must be int or int64 (given: string)"},
      {"bool given int", {P("b", "bool", 1)}, "default value of 'b' must be bool (given: int)"},
      {"float given bool", {P("f", "float", true)}, "default value of 'f' must be float (given: bool)"},
      {"float given int64", {P("f", "float", int64_t{2})}, "default value of 'f' must be float (given: int64)"},
      {"string given float", {P("s", "", 1.5f)}, "default value of 's' must be string (given: float32)"},
      {"string given bytes", {P("s", "string", Bytes{"x"})}, "default value of 's' must be string (given: []uint8)"},
      {"blob given text", {P("x", "blob", std::string("aGk="))}, "default value of 'x' must be []byte (given: string)"},
      {"unknown type", {P("x", "Integer")}, "invalid param type 'integer'"},
      {"same position", {P("b", "", {}, false), P("x", ""), P("y", "")}, "same position ('x', 'y')"},
  };
  // P has no Position argument, so the last case's x and y get Position 2 here while b stays
  // named. This relies on the same-position case being last.
  cases.back().table[1].Position = 2;
  cases.back().table[2].Position = 2;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Parser p;
    // The table is passed by copy, so the cases stay unchanged.
    EXPECT_EQ(p.Init("/api/x", c.table), c.error);
    // A failed Init leaves the parser unready and its lists empty.
    EXPECT_FALSE(p.Ready());
    EXPECT_TRUE(p.Named().empty());
  }
}

TEST(ParserInit, NormalisesTheTable) {
  // Mixes the case of type names, int and float defaults, a Methods text with blanks and empty
  // pieces, a purpose entry in the middle of the table, and two entries made positional below.
  std::vector<Param> table = {P("zeta", "INT", 7),        P("alpha", "Float", 2.5f), P("Beta", "", {}),
                              P("bin", "blob"),           P("flag", "Bool"),         P("when", "int", int64_t{-3}),
                              P("m", "", {}, false, " post , GET ,, "),
                              PurposeEntry("purpose text"), P("second", "int"),    P("first", "string")};
  // second gets Position 9 and first Position 2, so the positional order follows Position rather
  // than table order, and gaps are accepted.
  table[8].Position = 9;
  table[9].Position = 2;
  Parser p = MustInit("/api/x/", table);
  ASSERT_TRUE(p.Ready());
  // The trailing "/" of "/api/x/" is dropped.
  EXPECT_EQ(p.Path(), "/api/x");
  EXPECT_EQ(p.Routes(), (Strings{"/api/x", "/api/x/"}));
  EXPECT_EQ(p.Purpose(), "purpose text");

  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& q : p.Named()) named.emplace_back(q.Name, q.Type);
  // Byte order puts upper-case "Beta" first. Empty types read back as "string", and neither the
  // purpose entry nor the positional entries appear here.
  EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{{"Beta", "string"},
                                                                     {"alpha", "float"},
                                                                     {"bin", "blob"},
                                                                     {"flag", "bool"},
                                                                     {"m", "string"},
                                                                     {"when", "int"},
                                                                     {"zeta", "int"}}));
  ASSERT_EQ(p.Positional().size(), 2u);
  EXPECT_EQ(p.Positional()[0].Name, "first");
  EXPECT_EQ(p.Positional()[1].Name, "second");
  // A positional int with no default is normalised to int64 0.
  EXPECT_EQ(std::get<int64_t>(p.Positional()[1].Default), 0);

  // Throws when the name is absent, instead of returning a reference to nothing.
  auto find = [&](const std::string& name) -> const Param& {
    for (const auto& q : p.Named())
      if (q.Name == name) return q;
    throw std::runtime_error("no " + name);
  };
  // int 7 and int64 -3 both end as int64. 2.5f is exactly representable, so it compares equal to
  // the double 2.5 after widening.
  EXPECT_EQ(find("zeta").Default, DefaultValue(int64_t{7}));
  EXPECT_EQ(find("when").Default, DefaultValue(int64_t{-3}));
  EXPECT_EQ(find("alpha").Default, DefaultValue(2.5));
  EXPECT_EQ(find("Beta").Default, DefaultValue(std::string()));
  EXPECT_EQ(find("bin").Default, DefaultValue(Bytes{}));
  EXPECT_EQ(find("flag").Default, DefaultValue(false));
  // verbs keep the given case and order, with blank and empty pieces dropped.
  EXPECT_EQ(find("m").verbs.String(), "post,GET");
  EXPECT_TRUE(find("zeta").verbs.Empty());

  // An empty route with an empty table is valid, and its only route is "/".
  Parser root = MustInit("", {});
  EXPECT_EQ(root.Routes(), (Strings{"/"}));

  // A text literal as a default is a string default, not a bool.
  Parser literal = MustInit("/y", {Param{.Name = "s", .Default = "x", .Memo = "m"}});
  // Under C++20 variant conversion rules a const char* selects std::string, not bool, so Init
  // accepts it for a string parameter.
  EXPECT_EQ(literal.Named().at(0).Default, DefaultValue(std::string("x")));
}

// ---------------------------------------------------------------------------------------
// Conversion of single texts

TEST(ArgTexts, Integers) {
  // ParseInteger accepts an optional sign, a 0x or 0X hex prefix, and leading-zero octal, over the
  // full int64 range. It refuses overflow, blanks, fractions, exponents, a bare sign or prefix,
  // and digits 8 or 9 in octal.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"010", 8},
      {"-010", -8},
      {"00", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0x8000000000000000", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"0xg", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"--1", std::nullopt},
      {"12a", std::nullopt},
  };
  // Structured bindings over the pairs; each text is traced so a failing case names itself.
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseInteger(text), want);
  }
}

TEST(ArgTexts, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  // ParseFloat accepts decimal and exponent forms, hex floats with a p exponent, and infinities in
  // any case. Underflow to 0 is accepted and overflow refused. It refuses hex without a p
  // exponent, blanks, trailing text, and NaN forms with a sign or payload.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"1.5", 1.5},   {"-2", -2.0},      {"+.5", 0.5},          {"5.", 5.0},         {"1e3", 1000.0},
      {"1E-2", 0.01}, {"0x1.8p1", 3.0},  {"-0x10p-4", -1.0},    {"Inf", inf},        {"-infinity", -inf},
      {"1e-400", 0.0}, {"1e400", std::nullopt}, {"0x10", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt},
      {"1.5x", std::nullopt}, {" 1", std::nullopt}, {"1e", std::nullopt}, {".", std::nullopt}, {"+-1", std::nullopt},
      {"nan(1)", std::nullopt}, {"+nan", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseFloat(text), want);
  }
  // NaN never compares equal, so the plain "NaN" result is checked with isnan.
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ArgTexts, Bools) {
  // ParseBool accepts only these spellings. Mixed case like "tRUE" is refused, and so is the empty
  // text, which Convert itself turns into true.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(t), false) << t;
  for (const char* t : {"", "yes", "tRUE", "2", " 1", "on"}) EXPECT_EQ(ParseBool(t), std::nullopt) << t;
}

// ---------------------------------------------------------------------------------------
// Parse

struct ParseCase {
  // One request (method, target, headers, body) and the exact Errors, Given and Values it must
  // produce.
  const char* what;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Strings errors;
  std::map<std::string, bool> given;
  std::map<std::string, ValueList> values;
};

// Runs one case: builds the request, parses it, and compares the three outcome containers as a
// whole.
void Check(const Parser& p, const ParseCase& c) {
  SCOPED_TRACE(c.what);
  http::Request r = MakeRequest(c.method, c.target, c.headers, c.body);
  Result res = p.Parse(r);
  // Each Result points back at the parser that produced it.
  EXPECT_EQ(res.parser, &p);
  EXPECT_EQ(res.Errors, c.errors);
  EXPECT_EQ(res.Given, c.given);
  EXPECT_EQ(res.Values, c.values);
}

TEST(Parse, Device) {
  // What a GET with only the required arguments stores; cases below start from it.
  const std::map<std::string, bool> given_none = {{"category", false}, {"export", false}, {"help", false},
                                                  {"limit", false},    {"page", false},   {"slabel", false},
                                                  {"status", false},   {"t", false},      {"type", false},
                                                  {"zorid", false}};
  // The outcome of a GET carrying only t and category. Absent strings store "", the ints store
  // their defaults and help stores false. The POST-only names are missing because they do not
  // apply to GET.
  const std::map<std::string, ValueList> base = {
      {"category", Strings{"ircam"}}, {"export", Strings{""}}, {"help", Bools{false}}, {"limit", Ints{10}},
      {"page", Ints{1}},              {"slabel", Ints{0}},     {"status", Strings{""}}, {"t", Strings{"tok"}},
      {"type", Strings{""}},          {"zorid", Strings{""}}};
  // Copies base, adds extra, lets changes override both, then drops names. That order lets a POST
  // case add post_base and still drop a name whose conversion failed.
  auto with = [&](std::map<std::string, ValueList> changes, std::vector<std::string> drop = {},
                  const std::map<std::string, ValueList>& extra = {}) {
    auto v = base;
    for (auto& [k, list] : extra) v[k] = list;
    for (auto& [k, list] : changes) v[k] = list;
    for (auto& k : drop) v.erase(k);
    return v;
  };
  // Given for a request that carries t, category and the names listed; on POST the
  // POST-only names are looked at too.
  auto given = [&](std::vector<std::string> names, bool post = false) {
    // t and category are always carried. On POST the three POST-only names are looked at too and
    // show as absent unless listed.
    auto g = given_none;
    g["t"] = g["category"] = true;
    if (post) g["name"] = g["longitude"] = g["latitude"] = false;
    for (auto& n : names) g[n] = true;
    return g;
  };
  const auto given_base = given({});
  // On POST the absent POST-only names store their empty-string defaults.
  const std::map<std::string, ValueList> post_base = {
      {"name", Strings{""}}, {"longitude", Strings{""}}, {"latitude", Strings{""}}};
  const std::string q = "/api/ui/device?t=tok&category=ircam";
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json; charset=UTF-8"}};
  // Selects URL-encoded body parsing in the POST cases.
  const std::vector<std::pair<std::string, std::string>> form = {
      {"Content-Type", "application/x-www-form-urlencoded"}};

  // Errors follow conversion order, named parameters by name, so "missing 'category'" precedes
  // "missing 't'" and limit's error precedes page's. Failing checks still store the values (page
  // 0, limit 200). A failed conversion removes the name from Values while Given stays true.
  // Gathering failures leave Given and Values empty. Query values win over cookie and body values.
  // PROPFIND matches no parameter, so nothing is stored.
  const ParseCase cases[] = {
      {"required arguments only, POST-only ones left out on GET", "GET", q, {}, "", {}, given_base, base},
      {"nothing at all",
       "GET",
       "/api/ui/device",
       {},
       "",
       {"missing 'category'", "missing 't'"},
       given_none,
       with({}, {"category", "t"})},
      {"page 0 is stored and reported", "GET", q + "&page=0", {}, "",
       {"'0'不是合法的页码（必须是大于0的整数）"}, given({"page"}), with({{"page", Ints{0}}})},
      {"page -5 and limit 101", "GET", q + "&page=-5&limit=101", {}, "",
       {"最多返回条数（101）不合法，必须在1~100之间", "'-5'不是合法的页码（必须是大于0的整数）"},
       given({"page", "limit"}), with({{"page", Ints{-5}}, {"limit", Ints{101}}})},
      {"limit at both ends", "GET", q + "&limit=1&limit=100", {}, "", {}, given({"limit"}),
       with({{"limit", Ints{1, 100}}})},
      {"empty limit takes the default and passes the check", "GET", q + "&limit=", {}, "", {}, given({"limit"}), base},
      {"empty limit among values: default in place, every value checked", "GET", q + "&limit=0&limit=&limit=200",
       {}, "", {"最多返回条数（0）不合法，必须在1~100之间", "最多返回条数（200）不合法，必须在1~100之间"},
       given({"limit"}), with({{"limit", Ints{0, 10, 200}}})},
      {"hex slabel", "GET", q + "&slabel=0x1F", {}, "", {}, given({"slabel"}), with({{"slabel", Ints{31}}})},
      {"octal slabel", "GET", q + "&slabel=010", {}, "", {}, given({"slabel"}), with({{"slabel", Ints{8}}})},
      {"08 is not octal", "GET", q + "&slabel=08", {}, "", {"'08' is not an integer (arg:slabel)"},
       given({"slabel"}), with({}, {"slabel"})},
      {"one bad value drops the whole list", "GET", q + "&slabel=1&slabel=x&slabel=2", {}, "",
       {"'x' is not an integer (arg:slabel)"}, given({"slabel"}), with({}, {"slabel"})},
      {"help without a value is true", "GET", q + "&help", {}, "", {}, given({"help"}), with({{"help", Bools{true}}})},
      {"help=0", "GET", q + "&help=0", {}, "", {}, given({"help"}), base},
      {"help=abc", "GET", q + "&help=abc", {}, "", {"'abc' is not a bool (arg:help)"}, given({"help"}),
       with({}, {"help"})},
      {"repeated keys keep every value in order", "GET", q + "&status=1&status=2", {}, "", {}, given({"status"}),
       with({{"status", Strings{"1", "2"}}})},
      {"empty string values are kept", "GET", q + "&zorid=&zorid=7", {}, "", {}, given({"zorid"}),
       with({{"zorid", Strings{"", "7"}}})},
      {"query wins over cookie", "GET", q.substr(0, q.find('?')) + "?t=query&category=ircam",
       {{"Cookie", "t=cookie; zorid=z1"}}, "", {}, given({"zorid"}),
       with({{"t", Strings{"query"}}, {"zorid", Strings{"z1"}}})},
      {"cookie alone", "GET", "/api/ui/device?category=ircam", {{"Cookie", "t=first"}, {"Cookie", "t=tok"}}, "", {},
       given_base, base},
      {"POST text/plain: nothing converted, not even defaults", "POST", q, {{"Content-Type", "Text/Plain; charset=x"}},
       "t=x", {"invalid content-type 'text/plain'"}, {}, {}},
      {"POST JSON number in exponent form", "POST", q, json, R"({"page":1000000,"limit":20})",
       {"'1e+06' is not an integer (arg:page)"},
       given({"page", "limit"}, true), with({{"limit", Ints{20}}}, {"page"}, post_base)},
      {"POST JSON body, query wins", "POST", q, json, R"({"t":"body","name":"cam 1","slabel":12})", {},
       given({"name", "slabel"}, true), with({{"name", Strings{"cam 1"}}, {"slabel", Ints{12}}}, {}, post_base)},
      {"POST JSON decode error ends gathering", "POST", q, json, R"({"name":)", {"unexpected EOF"}, {}, {}},
      {"POST empty JSON body", "POST", q, json, "", {}, given({}, true), with({}, {}, post_base)},
      {"POST url-encoded body, query wins", "POST", q + "&page=4", form, "page=3&name=a&name=b&t=body", {},
       given({"page", "name"}, true), with({{"page", Ints{4}}, {"name", Strings{"a", "b"}}}, {}, post_base)},
      {"POST multipart fields, file parts are not arguments", "POST", q,
       {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
       "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\ncam 2\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"export\"; filename=\"a.txt\"\r\n\r\nfile body\r\n"
       "--XyZ--\r\n",
       {}, given({"name"}, true), with({{"name", Strings{"cam 2"}}}, {}, post_base)},
      {"POST url-encoded body that does not parse", "POST", q, form, "name=%zz", {"invalid URL escape \"%zz\""}, {},
       {}},
      {"POST multipart without boundary", "POST", q, {{"Content-Type", "multipart/form-data"}}, "x",
       {"no multipart boundary param in Content-Type"}, {}, {}},
      {"POST with a Content-Type that does not parse: no body arguments", "POST", q,
       {{"Content-Type", "application/json; =bad"}}, R"({"page":3})", {}, given({}, true), with({}, {}, post_base)},
      {"PUT octet-stream: body left alone", "PUT", q, {{"Content-Type", "application/octet-stream"}}, "page=3", {},
       given({}), base},
      {"POST without Content-Type ignores the body", "POST", q, {}, R"({"page":3})", {}, given({}, true),
       with({}, {}, post_base)},
      {"GET ignores the body whatever its type", "GET", q, json, R"({"page":3})", {}, given_base, base},
      {"unknown method converts nothing", "PROPFIND", q, {}, "", {}, {}, {}},
  };
  // One parser serves every case; Parse is const, so cases cannot affect each other.
  Parser p = Device();
  for (const auto& c : cases) Check(p, c);
}

TEST(Parse, LoginWithoutArguments) {
  Parser p = Login();
  // The two missing required names store nothing. The optional app stores "" and help stores
  // false.
  Check(p, {"no arguments", "GET", "/api/login", {}, "", {"missing 'pass'", "missing 'user'"},
            {{"app", false}, {"help", false}, {"pass", false}, {"user", false}},
            {{"app", Strings{""}}, {"help", Bools{false}}}});
  // Required means present: an empty text is there.
  Check(p, {"empty values", "GET", "/api/login?user=&pass=", {}, "", {},
            {{"app", false}, {"help", false}, {"pass", true}, {"user", true}},
            {{"app", Strings{""}}, {"help", Bools{false}}, {"pass", Strings{""}}, {"user", Strings{""}}}});
}

TEST(Parse, MethodRestrictedArguments) {
  Parser p = Vidcam();
  // On GET the POST-only ip is neither looked at nor required, so it has no Given entry and no
  // missing error.
  Check(p, {"GET: ip does not apply", "GET", "/api/ui/vidcam?t=x", {}, "", {},
            {{"help", false}, {"id", false}, {"t", true}},
            {{"help", Bools{false}}, {"id", Ints{0}}, {"t", Strings{"x"}}}});
  // On POST ip applies. It is reported missing, Given records it as false and nothing is stored
  // for it.
  Check(p, {"POST: ip is required", "POST", "/api/ui/vidcam?t=x", {}, "", {"missing 'ip'"},
            {{"help", false}, {"id", false}, {"ip", false}, {"t", true}},
            {{"help", Bools{false}}, {"id", Ints{0}}, {"t", Strings{"x"}}}});
  // The lower-case "post" still makes ip apply, as Given and the missing error show, but the JSON
  // body is not read for it, so the ip it carries never arrives.
  Check(p, {"method names are exact for the body", "post", "/api/ui/vidcam?t=x",
            {{"Content-Type", "application/json"}}, R"({"ip":"1.2.3.4"})", {"missing 'ip'"},
            {{"help", false}, {"id", false}, {"ip", false}, {"t", true}},
            {{"help", Bools{false}}, {"id", Ints{0}}, {"t", Strings{"x"}}}});
}

// The table builders set the columns their arguments name: a swapped memo and method list,
// a lost Required or default would change what the request parses to.
TEST(Parse, TablesFromTheBuilders) {
  // Built only from the builder functions: n is POST-only with default 7, ip is POST-only and
  // required, t is required for every method.
  Parser p = MustInit("/api/built", {PurposeEntry("built"), Required(TextArg("t", "token")),
                                     WithDefault(Arg("n", "int", "count", "POST"), 7),
                                     Required(TextArg("ip", "address", "POST")), TextArg("name", "alias"), HelpParam()});
  // On GET only t, name and help apply; t is missing, and neither n nor ip appears anywhere.
  Check(p, {"GET: the POST arguments do not apply", "GET", "/api/built", {}, "", {"missing 't'"},
            {{"help", false}, {"name", false}, {"t", false}},
            {{"help", Bools{false}}, {"name", Strings{""}}}});
  // On POST n stores its default 7 unchecked, and ip is reported missing.
  Check(p, {"POST: default and required apply", "POST", "/api/built?t=x&name=a", {}, "", {"missing 'ip'"},
            {{"help", false}, {"ip", false}, {"n", false}, {"name", true}, {"t", true}},
            {{"help", Bools{false}}, {"n", Ints{7}}, {"name", Strings{"a"}}, {"t", Strings{"x"}}}});
}

TEST(Parse, OtherTypesAndChecks) {
  // Called with no value it returns its rule text; otherwise it reads the value as a string, since
  // only "s" uses it.
  auto no_dots = [](const std::optional<Converted>& v) -> std::optional<std::string> {
    if (!v) return "no dots";
    const auto& s = std::get<std::string>(*v);
    if (s.find('.') != std::string::npos) return "dot in '" + s + "'";
    return std::nullopt;
  };
  // Reads the value as a double and formats failures with FormatV, so -0.5 shows as "-0.5".
  auto positive = [](const std::optional<Converted>& v) -> std::optional<std::string> {
    if (!v) return "positive";
    if (std::get<double>(*v) <= 0) return "not positive: " + FormatV(*v);
    return std::nullopt;
  };
  // Fails every call, so an empty Errors proves that bool and blob values are never checked.
  auto never = [](const std::optional<Converted>&) -> std::optional<std::string> { return "checked"; };
  // The float default fails its own check: it is checked only where an empty text stands.
  Parser p = MustInit("/x", {P("f", "float", -0.5, false, "", positive), P("b", "blob", Bytes{"dflt"}),
                             P("s", "string", std::string("dflt"), false, "", no_dots),
                             P("flag", "bool", true, false, "", never), P("raw", "blob", {}, false, "", never)});
  // Defaults stored when nothing is given. f's -0.5 is stored without an error, and raw, with no
  // default, stores one empty Bytes.
  const std::map<std::string, ValueList> defaults = {{"b", std::vector<Bytes>{{"dflt"}}},
                                                     {"f", std::vector<double>{-0.5}},
                                                     {"flag", Bools{true}},
                                                     {"raw", std::vector<Bytes>{{""}}},
                                                     {"s", Strings{"dflt"}}};
  // Starts from the defaults, applies the changes, then drops names whose conversion failed.
  auto with = [&](std::map<std::string, ValueList> changes, std::vector<std::string> drop = {}) {
    auto v = defaults;
    for (auto& [k, list] : changes) v[k] = list;
    for (auto& k : drop) v.erase(k);
    return v;
  };
  // Every name is looked at on GET, so each starts false and the listed ones become true.
  auto given = [](std::vector<std::string> names) {
    std::map<std::string, bool> g = {{"b", false}, {"f", false}, {"flag", false}, {"raw", false}, {"s", false}};
    for (auto& n : names) g[n] = true;
    return g;
  };
  // An empty f takes -0.5, which is then checked. "%3D" decodes to "=" in the query. Blob indexes
  // count from 0, so the second value is #1. Unpadded Base64 is refused. Strings that fail the
  // check are still stored, and an empty string text stays "".
  const ParseCase cases[] = {
      {"absent: defaults, unchecked", "GET", "/x", {}, "", {}, given({}), defaults},
      {"floats checked, empty takes the default", "GET", "/x?f=1.5&f=&f=-2", {}, "",
       {"not positive: -0.5", "not positive: -2"}, given({"f"}), with({{"f", std::vector<double>{1.5, -0.5, -2}}})},
      {"bad float", "GET", "/x?f=1.5&f=abc", {}, "", {"'abc' is not a float (arg:f)"}, given({"f"}), with({}, {"f"})},
      {"blobs decode, empty takes the default", "GET", "/x?b=aGk%3D&b=", {}, "", {}, given({"b"}),
       with({{"b", std::vector<Bytes>{{"hi"}, {"dflt"}}}})},
      {"bad Base64 names the index", "GET", "/x?b=aGk%3D&b=aGk", {}, "", {"value #1 for b is not a valid BASE64 string"},
       given({"b"}), with({}, {"b"})},
      {"Base64 without padding is refused", "GET", "/x?b=aGk", {}, "", {"value #0 for b is not a valid BASE64 string"},
       given({"b"}), with({}, {"b"})},
      {"strings checked one by one and stored anyway", "GET", "/x?s=a.b&s=ok&s=c.d&s=", {}, "",
       {"dot in 'a.b'", "dot in 'c.d'"}, given({"s"}), with({{"s", Strings{"a.b", "ok", "c.d", ""}}})},
      {"bools and blobs are never checked", "GET", "/x?flag=false&raw=eA%3D%3D", {}, "", {}, given({"flag", "raw"}),
       with({{"flag", Bools{false}}, {"raw", std::vector<Bytes>{{"x"}}}})},
  };
  // All cases share one parser built above.
  for (const auto& c : cases) Check(p, c);
}

TEST(Parse, PositionalArguments) {
  // id (Position 1), name (2) and v (3, POST only) are positional; q stays named.
  std::vector<Param> table = {P("name", "string", std::string("anon")), P("id", "int", {}, true), P("q", "string"),
                              P("v", "int", 5, false, "POST")};
  table[0].Position = 2;
  table[1].Position = 1;
  table[3].Position = 3;
  Parser p = MustInit("/api/item", table);

  struct Case {
    std::string method;
    std::string target;
    Strings segments;
    Strings errors;
    std::map<std::string, ValueList> values;
  };
  // Segments go to id, name and v in turn, and extra segments are ignored. An empty segment is a
  // present text: for name it stays "" rather than "anon", while for v it takes the default 5.
  // "%2F" splits the segment as a "/" would, and on GET v never applies.
  const Case cases[] = {
      {"GET", "/api/item", {}, {"missing 'id'"}, {{"name", Strings{"anon"}}, {"q", Strings{""}}}},
      {"GET", "/api/item/", {}, {"missing 'id'"}, {{"name", Strings{"anon"}}, {"q", Strings{""}}}},
      {"GET", "/api/item/42", {"42"}, {}, {{"id", Ints{42}}, {"name", Strings{"anon"}}, {"q", Strings{""}}}},
      {"GET", "/api/item/0x10/bob/extra?q=1", {"0x10", "bob", "extra"}, {},
       {{"id", Ints{16}}, {"name", Strings{"bob"}}, {"q", Strings{"1"}}}},
      {"GET", "/api/item/x//", {"x", "", ""}, {"'x' is not an integer (arg:id)"},
       {{"name", Strings{""}}, {"q", Strings{""}}}},
      {"POST", "/api/item/1/a%2Fb%20c/7", {"1", "a", "b c", "7"}, {"'b c' is not an integer (arg:v)"},
       {{"id", Ints{1}}, {"name", Strings{"a"}}, {"q", Strings{""}}}},
      {"POST", "/api/item/1/a%20b/", {"1", "a b", ""}, {},
       {{"id", Ints{1}}, {"name", Strings{"a b"}}, {"q", Strings{""}}, {"v", Ints{5}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The two-argument MakeRequest form has no headers and no body.
    Result res = p.Parse(MakeRequest(c.method, c.target));
    EXPECT_EQ(res.Segments, c.segments);
    EXPECT_EQ(res.Errors, c.errors);
    EXPECT_EQ(res.Values, c.values);
    // Given covers named arguments only.
    EXPECT_EQ(res.Given, (std::map<std::string, bool>{{"q", c.target.find("q=") != std::string::npos}}));
  }
}

// ---------------------------------------------------------------------------------------
// Accessors

TEST(ResultAccessors, KindsAndErrors) {
  // One parameter of each type. f and x are not given, so they store their defaults.
  Parser p = MustInit("/x", {P("s", "string"), P("n", "int"), P("b", "bool"), P("f", "float"), P("x", "blob")});
  Result res = p.Parse(MakeRequest("GET", "/x?s=a&s=b&n=3&b=t"));
  EXPECT_EQ(res.Strings("s"), (Strings{"a", "b"}));
  EXPECT_EQ(res.Integers("n"), Ints{3});
  EXPECT_EQ(res.Bools("b"), Bools{true});
  EXPECT_EQ(res.FirstString("s"), "a");
  EXPECT_EQ(res.FirstInteger("n"), 3);
  EXPECT_TRUE(res.FirstBool("b"));
  // Unknown names give empty lists rather than throwing, and the First accessors then return their
  // fallbacks.
  EXPECT_TRUE(res.Strings("nothing").empty());
  EXPECT_TRUE(res.Integers("nothing").empty());
  EXPECT_TRUE(res.Bools("nothing").empty());
  EXPECT_EQ(res.FirstString("nothing", "fb"), "fb");
  EXPECT_EQ(res.FirstInteger("nothing", -1), -1);

  struct Case {
    std::function<void()> call;
    const char* error;
  };
  // Each message names the stored kind, including lists stored only as defaults (f, x). FirstBool
  // applies the same kind check as Bools.
  const Case cases[] = {
      {[&] { (void)res.Strings("n"); }, "parameter 'n' is []int64, not string"},
      {[&] { (void)res.Strings("f"); }, "parameter 'f' is []float64, not string"},
      {[&] { (void)res.Integers("s"); }, "parameter 's' is []string, not integer"},
      {[&] { (void)res.Integers("x"); }, "parameter 'x' is [][]uint8, not integer"},
      {[&] { (void)res.Bools("n"); }, "parameter 'n' is []int64, not bool"},
      {[&] { (void)res.FirstBool("s"); }, "parameter 's' is []string, not bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A call that returns normally is a failure; the message must match exactly.
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const kelog::Error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Checks

TEST(SharedChecks, PageAndLimit) {
  struct Case {
    int64_t n;
    std::optional<std::string> page;
    std::optional<std::string> limit;
  };
  // The page check passes any integer above 0 up to the int64 maximum; the limit check passes only
  // 1 to 100. Both put the number into their message.
  const Case cases[] = {
      {1, std::nullopt, std::nullopt},
      {100, std::nullopt, std::nullopt},
      {101, std::nullopt, "最多返回条数（101）不合法，必须在1~100之间"},
      {0, "'0'不是合法的页码（必须是大于0的整数）", "最多返回条数（0）不合法，必须在1~100之间"},
      {-3, "'-3'不是合法的页码（必须是大于0的整数）", "最多返回条数（-3）不合法，必须在1~100之间"},
      {std::numeric_limits<int64_t>::max(), std::nullopt,
       "最多返回条数（9223372036854775807）不合法，必须在1~100之间"},
  };
  // The validators are called directly, without a parser.
  const Validator page = PageCheck(), limit = LimitCheck();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(page(Converted(c.n)), c.page);
    EXPECT_EQ(limit(Converted(c.n)), c.limit);
  }
  // Called with no value, each check returns its rule text, the one help shows.
  EXPECT_EQ(page(std::nullopt), "最小为1的整数");
  EXPECT_EQ(limit(std::nullopt), "1~100之间的整数");
  // A value that is not an integer is refused.
  EXPECT_EQ(page(Converted(std::string("2"))), "'2'不是合法的页码（必须是大于0的整数）");
}

}  // namespace
}  // namespace ruta

/*
 * Checks the text and form helpers of the http library against expected Go results, table by
 * table. It covers Quote, query and path escaping in both directions, a random round trip,
 * ParseQuery with its first-error rule and ParseMediaType. It also covers ParseForm on whole
 * requests built by MakeRequest, cookie reading through Request::Cookies, and how
 * Request::SetTarget splits and decodes a request target. Error cases compare what() and, for
 * FormError, the partial values too.
 */
#include "http/form.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "http/message.h"

namespace http {
namespace {

using namespace std::string_literals;

TEST(QuoteTest, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x1f\x7f"s, R"("\x00\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},                  // not UTF-8 at all
      {"\xe6\x96", R"("\xe6\x96")"},                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"\xc2\xa0", R"("\u00a0")"},                  // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")"},                  // soft hyphen (format character)
      {"\xc2\x85", R"("\u0085")"},                  // C1 control
      {"\xcd\xb8", R"("\u0378")"},                  // unassigned
      {"\xe2\x80\xa8", R"("\u2028")"},              // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},              // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},              // private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},      // non-character
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD is printable
      {"%\xc3\xa9", "\"%\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Query and path decoding differ only in "+". Errors are identical in both modes. The quoted part
// is the "%" plus up to two following bytes, so "%4g12" reports "%4g" and "abc%" reports just "%".
// Quote renders those bytes, so a valid UTF-8 pair stays raw while a lone byte shows as \xNN. An
// earlier good escape, as in "ok%41%", does not prevent the error.
TEST(EscapeTest, UnescapeAcceptsAndRejectsAsGo) {
  struct Case {
    std::string in;
    std::string query, path;  // decoded forms when valid
    std::string error;        // Go's text when invalid (both modes)
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"a+b%20c", "a b c", "a+b c", ""},
      {"%2F%2f%3B", "//;", "//;", ""},
      {"%E4%B8%AD", "\xe4\xb8\xad", "\xe4\xb8\xad", ""},
      {"%00", "\0"s, "\0"s, ""},
      {"%zz", "", "", R"(invalid URL escape "%zz")"},
      {"abc%", "", "", R"(invalid URL escape "%")"},
      {"abc%4", "", "", R"(invalid URL escape "%4")"},
      {"%4g12", "", "", R"(invalid URL escape "%4g")"},
      {"ok%41%", "", "", R"(invalid URL escape "%")"},
      {"%\xff", "", "", R"(invalid URL escape "%\xff")"},
      {"%\xc3\xa9", "", "", "invalid URL escape \"%\xc3\xa9\""},
      {"%\xc3x", "", "", R"(invalid URL escape "%\xc3x")"},
      {"%\n1", "", "", R"(invalid URL escape "%\n1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.error.empty()) {
      EXPECT_EQ(QueryUnescape(c.in), c.query);
      EXPECT_EQ(PathUnescape(c.in), c.path);
    } else {
      try {
        QueryUnescape(c.in);
        ADD_FAILURE() << "query unescape accepted it";
      } catch (const FormError& e) {
        EXPECT_EQ(e.what(), c.error);
      }
      try {
        PathUnescape(c.in);
        ADD_FAILURE() << "path unescape accepted it";
      } catch (const FormError& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
}

// Path escaping keeps "$&+:=@" while query escaping encodes them. A blank becomes %20 in a path
// and "+" in a query. Hex digits are always upper case.
TEST(EscapeTest, EscapesAsGo) {
  struct Case {
    std::string in, path, query;
  };
  const std::vector<Case> cases = {
      {"azAZ09-_.~", "azAZ09-_.~", "azAZ09-_.~"},
      {"a b", "a%20b", "a+b"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"/;,?", "%2F%3B%2C%3F", "%2F%3B%2C%3F"},
      {"p@ss/w:rd?", "p@ss%2Fw:rd%3F", "p%40ss%2Fw%3Ard%3F"},
      {"%#\"<>", "%25%23%22%3C%3E", "%25%23%22%3C%3E"},
      {"\0\x7f\xff"s, "%00%7F%FF", "%00%7F%FF"},
      {"\xe4\xb8\xad", "%E4%B8%AD", "%E4%B8%AD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathEscape(c.in), c.path);
    EXPECT_EQ(QueryEscape(c.in), c.query);
  }
}

// The fixed seed 7 makes the 500 strings the same on every run. Lengths run from 0 to 23, and any
// byte value can occur. Quote keeps the trace readable for binary input.
TEST(EscapeTest, EscapeThenUnescapeIsIdentityForAnyBytes) {
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    std::string s(rng() % 24, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    SCOPED_TRACE(Quote(s));
    EXPECT_EQ(PathUnescape(PathEscape(s)), s);
    EXPECT_EQ(QueryUnescape(QueryEscape(s)), s);
  }
}

// error starts as "stale" to prove a successful parse clears it. "&&a&=b&" shows that empty pairs
// are skipped, a bare key gets an empty value and "=b" gives the empty key. Only the first "="
// splits a pair. Each bad pair is dropped while the others survive, and only the first escape
// error is kept.
TEST(ParseQueryTest, ValuesAndFirstError) {
  struct Case {
    std::string raw;
    Values want;
    std::string error;
  };
  const std::string kSemicolon = "invalid semicolon separator in query";
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, ""},
      {"&&a&=b&", {{"a", {""}}, {"", {"b"}}}, ""},
      {"a==b&c=d=e", {{"a", {"=b"}}, {"c", {"d=e"}}}, ""},
      {"a+b=c+d%2B", {{"a b", {"c d+"}}}, ""},
      {"k=%E4%B8%AD&n=%00", {{"k", {"\xe4\xb8\xad"}}, {"n", {"\0"s}}}, ""},
      {"raw=\xff\xfe", {{"raw", {"\xff\xfe"}}}, ""},
      {"a=1;b=2&c=3", {{"c", {"3"}}}, kSemicolon},
      {"a=%zz&b=1", {{"b", {"1"}}}, R"(invalid URL escape "%zz")"},
      {"%zz=1&b=%4", {}, R"(invalid URL escape "%zz")"},
      {"b=ok&x=%", {{"b", {"ok"}}}, R"(invalid URL escape "%")"},
      {"x=%zz&y=%yy&a=1", {{"a", {"1"}}}, R"(invalid URL escape "%zz")"},
      // A semicolon error replaces an earlier escape error; later escape errors do not
      // replace it.
      {"x=%zz&a;b&y=%yy", {}, kSemicolon},
      {"a;b&x=%zz", {}, kSemicolon},
      {"a=%3B", {{"a", {";"}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string error = "stale";
    EXPECT_EQ(ParseQuery(c.raw, &error), c.want);
    EXPECT_EQ(error, c.error);
    Request r;
    r.SetTarget("/p?" + c.raw);
    // Request::Query parses the same raw query but keeps only the good pairs, without an error.
    EXPECT_EQ(r.Query(), c.want);  // the lenient form keeps the good pairs
  }
}

// The "s" suffix keeps the embedded NUL inside the input string. On a duplicate parameter, type is
// empty, unlike the other parameter errors.
TEST(MediaTypeTest, ParsesAsGo) {
  struct Case {
    std::string in;
    bool ok;
    std::string type;
    std::map<std::string, std::string> params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"text/html; charset=UTF-8", true, "text/html", {{"charset", "UTF-8"}}, ""},
      {"Application/X-WWW-Form-URLEncoded", true, "application/x-www-form-urlencoded", {}, ""},
      {"  text/plain  ;  CharSet = \"utf-8\" ", true, "text/plain", {{"charset", "utf-8"}}, ""},
      {"\xc2\xa0text/plain\xe3\x80\x80", true, "text/plain", {}, ""},
      {"TEXT/PLAIN\xe2\x84\xaa", true, "text/plaink", {}, ""},  // Kelvin sign lower-cases to k
      {"text", true, "text", {}, ""},
      {"text/plain;", true, "text/plain", {}, ""},
      {"text/plain; a=1; a=1", true, "text/plain", {{"a", "1"}}, ""},
      {"form-data; name=\"a\\\"b\"; filename=\"C:\\dev\\go\\foo.txt\"", true, "form-data",
       {{"name", "a\"b"}, {"filename", "C:\\dev\\go\\foo.txt"}}, ""},
      {"multipart/form-data; boundary=\"\"", true, "multipart/form-data", {{"boundary", ""}}, ""},
      {"attachment; filename*=UTF-8''%e6%96%87.txt", true, "attachment", {{"filename", "\xe6\x96\x87.txt"}}, ""},
      {"a; f*0=\"x\"; f*1=\"y\"", true, "a", {{"f", "xy"}}, ""},
      {"a; f*0*=utf-8''%41; f*1*=%42; f*2=C", true, "a", {{"f", "ABC"}}, ""},
      {"a; f*=latin-1''%41", true, "a", {}, ""},
      {"", false, "", {}, "mime: no media type"},
      {"/plain", false, "", {}, "mime: no media type"},
      {"text plain", false, "", {}, "mime: expected slash after first token"},
      {"text/", false, "", {}, "mime: expected token after slash"},
      {"text/plain extra", false, "", {}, "mime: unexpected content after media subtype"},
      {"text/pl\0ain"s, false, "", {}, "mime: unexpected content after media subtype"},
      {"t\xc3\xa9xt/plain", false, "", {}, "mime: expected slash after first token"},
      {"text/plain; charset", false, "text/plain", {}, "mime: invalid media parameter"},
      {"text/plain; =x", false, "text/plain", {}, "mime: invalid media parameter"},
      {"form-data; name=\"unterminated", false, "form-data", {}, "mime: invalid media parameter"},
      {"form-data; name=\"a\r\nb\"", false, "form-data", {}, "mime: invalid media parameter"},
      {"text/plain; a=1; a=2", false, "", {}, "mime: duplicate parameter name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    const MediaType mt = ParseMediaType(c.in);
    EXPECT_EQ(mt.ok, c.ok);
    EXPECT_EQ(mt.type, c.type);
    EXPECT_EQ(mt.params, c.params);
    EXPECT_EQ(mt.error, c.error);
  }
}

// A request as the server hands it over.
Request MakeRequest(std::string method, std::string target, std::string content_type, std::string body) {
  // The target must parse for a test request. An empty content_type means no Content-Type header
  // at all, which differs from a blank one.
  Request r;
  r.method = std::move(method);
  EXPECT_TRUE(r.SetTarget(std::move(target)));
  if (!content_type.empty()) r.header.Add("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// Body values come first, then query values are appended per name: a=1, 2 from the body, then 3
// from the query. The method match is case-sensitive, so "post" reads neither the body nor an
// absent query. GET, DELETE and non-form media types only get the query.
TEST(ParseFormTest, BodyThenQueryPerName) {
  struct Case {
    std::string method, target, content_type, body;
    Values want;
    std::string error;  // empty: success
  };
  const std::string kForm = "application/x-www-form-urlencoded";
  const std::vector<Case> cases = {
      {"POST", "/p?a=3", kForm, "a=1&b=2&a=2", {{"a", {"1", "2", "3"}}, {"b", {"2"}}}, ""},
      {"PUT", "/p", kForm + "; charset=UTF-8", "x=1", {{"x", {"1"}}}, ""},
      {"PATCH", "/p", "APPLICATION/X-WWW-FORM-URLENCODED", "x=1", {{"x", {"1"}}}, ""},
      {"GET", "/p?q=1", kForm, "x=1", {{"q", {"1"}}}, ""},
      {"DELETE", "/p?q=1", kForm, "x=1", {{"q", {"1"}}}, ""},
      {"post", "/p", kForm, "x=1", {}, ""},
      {"POST", "/p?q=1", "application/json", "x=1", {{"q", {"1"}}}, ""},
      {"POST", "/p?q=1", "", "x=1", {{"q", {"1"}}}, ""},
      {"POST", "/p?c=3", kForm, "a=%zz&b=2", {{"b", {"2"}}, {"c", {"3"}}}, R"(invalid URL escape "%zz")"},
      {"POST", "/p?b=%", kForm, "a=1", {{"a", {"1"}}}, R"(invalid URL escape "%")"},
      // the body's error is reported before the query's
      {"POST", "/p?x=%zz", kForm, "a;b", {}, "invalid semicolon separator in query"},
      // a bad parameter is reported, yet the body of that media type is still read
      {"POST", "/p", kForm + "; junk", "a=1", {{"a", {"1"}}}, "mime: invalid media parameter"},
      {"POST", "/p?q=1", "/", "a=1", {{"q", {"1"}}}, "mime: no media type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.content_type + " " + c.body);
    const Request r = MakeRequest(c.method, c.target, c.content_type, c.body);
    // An empty error marks a success case. Error cases must throw FormError with that text and the
    // listed partial values.
    if (c.error.empty()) {
      EXPECT_EQ(ParseForm(r), c.want);
      continue;
    }
    try {
      ParseForm(r);
      ADD_FAILURE() << "no error";
    } catch (const FormError& e) {
      EXPECT_EQ(e.what(), c.error);
      EXPECT_EQ(e.Partial(), c.want);
    }
  }
}

// 10 << 20 is 10,485,760 bytes. "a=" plus kLimit - 2 bytes is exactly the limit and is accepted.
// One more byte fails. The query values still come back in Partial(), while none of the body does.
TEST(ParseFormTest, BodyLimitIsTenMebibytes) {
  const size_t kLimit = size_t{10} << 20;
  std::string body = "a=" + std::string(kLimit - 2, 'x');
  const Request at_limit = MakeRequest("POST", "/p?q=1", "application/x-www-form-urlencoded", body);
  const Values form = ParseForm(at_limit);
  ASSERT_EQ(form.count("a"), 1u);
  EXPECT_EQ(form.at("a")[0].size(), kLimit - 2);

  body += 'x';
  const Request over = MakeRequest("POST", "/p?q=1", "application/x-www-form-urlencoded", body);
  try {
    ParseForm(over);
    ADD_FAILURE() << "no error";
  } catch (const FormError& e) {
    EXPECT_STREQ(e.what(), "http: POST too large");
    EXPECT_EQ(e.Partial(), (Values{{"q", {"1"}}}));
  }
}

// All Cookie lines are read in order, and a repeated name is kept each time. Quotes around a value
// are removed, but an unterminated quote drops the pair. A bad name or bad value byte drops only
// that pair, and "%41" stays undecoded.
TEST(CookiesTest, ReadsLikeGo) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {{"a=1; b=2"}, {{"a", "1"}, {"b", "2"}}},
      {{"a=1", "b=2; a=3"}, {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {{"  a=1  ;  b=2 ;;"}, {{"a", "1"}, {"b", "2"}}},
      {{"t=\"quoted\"; e=\"\"; q=\""}, {{"t", "quoted"}, {"e", ""}}},
      {{"a=\"x; b=y\""}, {}},
      {{"sp=b c; flag"}, {{"sp", "b c"}, {"flag", ""}}},
      {{"bad name=1; =v; a\t=1; ok=1"}, {{"ok", "1"}}},
      {{"c=\x01; d=\xc3\xa9; e=a\\b; f=x,y"}, {{"f", "x,y"}}},
      {{"n\xc3\xa9=1; x=%41"}, {{"x", "%41"}}},
      {{""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    Request r;
    // The lower-case "cookie" header name is matched as well. The Set-Cookie line is added to
    // every case to show it never becomes a request cookie.
    for (const auto& l : c.lines) r.header.Add("cookie", l);
    r.header.Add("Set-Cookie", "z=9");  // not a request cookie
    std::vector<std::pair<std::string, std::string>> got;
    for (const Cookie& k : r.Cookies()) got.emplace_back(k.name, k.value);
    EXPECT_EQ(got, c.want);
  }
}

// target is always stored verbatim, even on failure. raw_query starts as "stale" to show every
// call resets it. An absolute-form target contributes only its path and query. A bad escape in the
// path still fills raw_path, path and raw_query with the raw text, while other failures leave them
// empty.
TEST(SetTargetTest, SplitsAndDecodesAsGoServer) {
  struct Case {
    std::string target;
    bool ok;
    std::string raw_path, path, raw_query;
  };
  const std::vector<Case> cases = {
      {"/api/x?y=1&z", true, "/api/x", "/api/x", "y=1&z"},
      {"/a%2Fb/c%20d+e", true, "/a%2Fb/c%20d+e", "/a/b/c d+e", ""},
      {"/%E4%B8%AD", true, "/%E4%B8%AD", "/\xe4\xb8\xad", ""},
      {"/p?", true, "/p", "/p", ""},
      {"/p?a?b=%zz", true, "/p", "/p", "a?b=%zz"},
      {"//x/y", true, "//x/y", "//x/y", ""},
      {"/a b", true, "/a b", "/a b", ""},
      {"*", true, "*", "*", ""},
      {"http://example.com/p%41?q=1", true, "/p%41", "/pA", "q=1"},
      {"HTTP://u:p%40@[::1]:8080/p", true, "/p", "/p", ""},
      {"http://example.com", true, "", "", ""},
      {"mailto:x", true, "", "", ""},
      {"/a%zz", false, "/a%zz", "/a%zz", ""},
      {"/a%", false, "/a%", "/a%", ""},
      {"/a%2?x=1", false, "/a%2", "/a%2", "x=1"},
      {"", false, "", "", ""},
      {"p/q", false, "", "", ""},
      {":foo", false, "", "", ""},
      {"/a\x01", false, "", "", ""},
      {"/a\x7f", false, "", "", ""},
      {"http://ex ample.com/", false, "", "", ""},
      {"http://host:80x/", false, "", "", ""},
      {"http://[::1/", false, "", "", ""},
      {"http://h%zz/", false, "", "", ""},
      {"http://h%41/", false, "", "", ""},
      {"http://u{}@h/", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.target));
    Request r;
    r.raw_query = "stale";
    EXPECT_EQ(r.SetTarget(c.target), c.ok);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.raw_path, c.raw_path);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.raw_query, c.raw_query);
  }
}

}  // namespace
}  // namespace http

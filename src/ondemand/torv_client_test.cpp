// URLs and reply decoding of the upstream interface.
#include "ondemand/torv_client.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace ondemand {
namespace {

// Each case traces one rule: an empty query adds no "?", keys come out as file < t < zorid
// whatever their given order, a space turns into "+" while "&" and "=" are percent-escaped, and
// "-3" stays as written.
TEST(TorvUrl, SortsAndEscapesTheQuery) {
  struct Case {
    std::map<std::string, std::string> query;
    std::string url;
  } cases[] = {
      {{}, "http://h:1/api/login"},
      {{{"zorid", "7"}, {"t", "tok"}, {"file", "M1"}}, "http://h:1/api/login?file=M1&t=tok&zorid=7"},
      {{{"no", "0"}, {"t", "a b&c=d"}, {"zorid", "-3"}}, "http://h:1/api/login?no=0&t=a+b%26c%3Dd&zorid=-3"},
      {{{"file", "文件/1?"}}, "http://h:1/api/login?file=%E6%96%87%E4%BB%B6%2F1%3F"},
  };
  // The fourth case shows that each UTF-8 byte of a non-ASCII value is escaped on its own, and
  // that "/" and "?" inside a value are escaped too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(TorvUrl("http://h:1", "/api/login", c.query), c.url);
  }
}

// The log form has to drop the token but keep the other values, or the logged URL would be of no
// use for tracing a call.
TEST(TorvUrl, LogFormHidesTheToken) {
  std::string url = TorvUrl("http://h:1", kTorvPregetPath, {{"no", "0"}, {"t", "secret-token"}, {"zorid", "7"}});
  std::string logged = TorvLogUrl(url);
  EXPECT_EQ(logged.find("secret-token"), std::string::npos) << logged;
  EXPECT_NE(logged.find("zorid=7"), std::string::npos) << logged;
}

// ok false means the decode must raise; data is compared as compact JSON, so a missing member and
// a JSON null both read "null".
TEST(DecodeHttpDemand, ReadsTheReplyAsATypedObject) {
  struct Case {
    std::string body;
    bool ok;
    int64_t code;
    std::string mesg, data;  // data as compact JSON
  } cases[] = {
      {R"({"code":200,"mesg":"ok","data":{"file":"M1"}})", true, 200, "ok", R"({"file":"M1"})"},
      {R"({"code":404})", true, 404, "", "null"},
      {R"({"Code":201,"MESG":"x","extra":[1]})", true, 201, "x", "null"},  // names ignore letter case
      {R"({"code":null,"mesg":null})", true, 0, "", "null"},
      {"null", true, 0, "", "null"},
      {"", false, 0, "", ""},
      {"<html>", false, 0, "", ""},
      {"[1,2]", false, 0, "", ""},
      {R"({"code":"200"})", false, 0, "", ""},
      {R"({"code":200.5})", false, 0, "", ""},
      {R"({"code":2e2})", false, 0, "", ""},  // a number written as a fraction is no int
      {R"({"code":18446744073709551615})", false, 0, "", ""},
      {R"({"code":200,"mesg":5})", false, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The failing bodies also cover 18446744073709551615, which JSON parses as an unsigned number
    // beyond the int64_t range of code.
    if (!c.ok) {
      EXPECT_ANY_THROW(DecodeHttpDemand(c.body));
      continue;
    }
    HttpDemand d = DecodeHttpDemand(c.body);
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.mesg, c.mesg);
    EXPECT_EQ(boost::json::serialize(d.data), c.data);
  }
}

TEST(DecodeOrderDemand, NullGivesEmptyFieldsAndTypesAreChecked) {
  // nullptr converts to a JSON null value, the case of a lookup with no stored order.
  OrderDemand empty = DecodeOrderDemand(nullptr);
  EXPECT_EQ(empty.file, "");
  EXPECT_EQ(empty.oper, "");
  EXPECT_EQ(empty.no, 0);

  OrderDemand o = DecodeOrderDemand(boost::json::parse(R"({"file":"M1","no":3,"oper":"vod","target":7})"));
  EXPECT_EQ(o.file, "M1");
  EXPECT_EQ(o.no, 3);
  EXPECT_EQ(o.oper, "vod");
  EXPECT_EQ(o.target, 7);

  // Each member of the wrong type must raise, and so must a top level that is a string or an array
  // rather than an object.
  for (const char* bad : {R"({"file":1})", R"({"no":"3"})", R"({"oper":true})", R"("pod")", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_ANY_THROW(DecodeOrderDemand(boost::json::parse(bad)));
  }
}

TEST(DecodeTorvResp, KeepsDataOfAnyKind) {
  // data keeps whatever JSON kind arrives, here a plain string, because torvResp stores it as an
  // untyped value.
  torvResp r = DecodeTorvResp(R"({"code":200,"data":"plain","mesg":"ok"})");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(boost::json::serialize(r.data), "\"plain\"");
  EXPECT_ANY_THROW(DecodeTorvResp("not json"));
}

}  // namespace
}  // namespace ondemand

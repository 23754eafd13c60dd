/*
 * Tests the ruta request layer end to end. Reply and ReplyAnswer turn a thrown or returned
 * HttpReply into a JSON envelope of code, data and message, using a code table. AllowCORS adds the
 * cross-origin headers. Spec describes a Parser's argument table for help. Serve and ServeAnswer
 * run one request through admit, argument checks, authorize and the work, in that order. Register
 * mounts a Parser on one or more muxes. The CORS origin list and the kelog handler are
 * process-wide state, so the tests that change them set them back before they end.
 */
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "http/mux.h"
#include "kelog/error.h"
#include "kelog/kelog.h"
#include "kelog/kelog_testing.h"
#include "ruta/cors.h"
#include "ruta/endpoint.h"
#include "ruta/error.h"
#include "ruta/handler.h"
#include "ruta/json.h"
#include "ruta/request_for_test.h"

namespace ruta {
namespace {

namespace json = boost::json;
using testing::MakeRequest;

// Builds a Param in one call; only name and type are needed, and the rest defaults to optional, no
// default, every method and no check.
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

Parser MustInit(std::string_view route, std::vector<Param> table) {
  Parser p;
  // Init returns an error text, or nullopt on success; EXPECT rather than ASSERT lets the test go
  // on with the parser as it is.
  EXPECT_EQ(p.Init(route, std::move(table)), std::nullopt);
  return p;
}

Parser Login() {
  // User and pass are required, app is an optional string, and HelpParam adds the bool help
  // argument that Spec lists.
  return MustInit("/api/login", {PurposeEntry("获取访问令牌"), P("user", "string", {}, true, "", {}),
                                 P("pass", "string", {}, true), P("app", "string"), HelpParam()});
}

// ---------------------------------------------------------------------------------------
// The reply routine

TEST(Reply, WritesWhatWasThrown) {
  struct Case {
    const char* what;
    std::function<void()> work;
    int status;
    std::string body;
  };
  // Each body is the envelope pretty-printed with four-space indents and a final newline; the HTTP
  // status is separate from the envelope's code.
  const Case cases[] = {
      {"normal return", [] {}, 200, "{\n    \"code\": 0,\n    \"data\": null,\n    \"message\": \"\"\n}\n"},
      {"success reply", [] { throw HttpReply{200, json::object{{"total", 0}, {"list", json::array()}}, ""}; }, 200,
       "{\n    \"code\": 200,\n    \"data\": {\n        \"total\": 0,\n        \"list\": []\n    },\n"
       "    \"message\": \"\"\n}\n"},
      {"table code: status and message from the table", [] { throw HttpReply{401, "0", "token expired at 12:00"}; },
       401, "{\n    \"code\": 401,\n    \"data\": \"0\",\n    \"message\": \"用户token失效\"\n}\n"},
      {"400 travels in a 200", [] { throw HttpReply{400, json::array{"missing 'user'"}, "调用参数错误"}; }, 200,
       "{\n    \"code\": 400,\n    \"data\": [\n        \"missing 'user'\"\n    ],\n    \"message\": \"调用参数错误\"\n}\n"},
      {"other codes unchanged", [] { throw HttpReply{403, nullptr, "refused <b>"}; }, 200,
       "{\n    \"code\": 403,\n    \"data\": null,\n    \"message\": \"refused \\u003cb\\u003e\"\n}\n"},
      {"a failure written for the caller keeps its text", [] { throw CallerError("unknown app 'a & b'"); }, 200,
       "{\n    \"code\": -1,\n    \"data\": \"unknown app 'a \\u0026 b'\",\n    \"message\": \"internal server error\"\n}\n"},
      {"a status of its own", [] { throw HttpReply{429, nullptr, "at most 3", 429}; }, 429,
       "{\n    \"code\": 429,\n    \"data\": null,\n    \"message\": \"at most 3\"\n}\n"},
      {"data that cannot be encoded", [] { throw HttpReply{200, json::array{std::nan("")}, ""}; }, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Response w;
    // Every outcome, even the one whose data cannot be encoded and leaves an empty body, still
    // sends a written header with JSON content type and no-store caching.
    Reply(w, StandardCodes(), c.work);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_TRUE(w.HeaderWritten());
    EXPECT_EQ(w.Header().GetAll("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(w.Header().GetAll("Cache-Control"), std::vector<std::string>{"no-store"});
    EXPECT_EQ(w.Body(), c.body);
  }
}

TEST(Reply, UnexpectedFailuresShowOnlyAnErrorIdWhoseRecordHoldsTheText) {
  auto capture = std::make_shared<kelog_testing::CaptureHandler>();
  // Routes every log record to the capture handler so the test can find the record written for
  // each failure.
  kelog::Setup(capture);
  struct Case {
    const char* what;
    std::function<void()> work;
    std::string text;
  };
  // The texts look like internal details (account, host, file path) that the caller must never
  // see; only the log gets them.
  const Case cases[] = {
      {"kelog::Error", [] { throw kelog::Error("Access denied for user 'ranvel'@'10.0.0.5' (using password: YES)"); },
       "Access denied for user 'ranvel'@'10.0.0.5' (using password: YES)"},
      {"any std::exception", [] { throw std::runtime_error("open /var/lib/ranvel/monitor.yaml: Permission denied"); },
       "open /var/lib/ranvel/monitor.yaml: Permission denied"},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = capture->Items().size();
    http::Response w;
    Reply(w, StandardCodes(), c.work);
    EXPECT_EQ(w.Status(), 200);
    json::object v = json::parse(w.Body()).as_object();
    EXPECT_EQ(v.at("code").as_int64(), -1);
    EXPECT_EQ(v.at("message").as_string(), "internal server error");
    const std::string id(v.at("data").as_string());
    // The id the caller sees is eight lowercase hex digits and nothing more.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
    // Only the first 12 characters are searched, so even a partial leak of the text into the body
    // fails the test.
    EXPECT_EQ(w.Body().find(c.text.substr(0, 12)), std::string::npos) << w.Body();
    ids.insert(id);
    // One record with the whole text and the id.
    std::vector<kelog::LogItem> items = capture->Items();
    // Exactly one new record per failure, read by comparing against the count taken before the
    // call.
    ASSERT_EQ(items.size(), before + 1);
    const std::string record = kelog_testing::Flushed(items.back());
    EXPECT_NE(record.find(c.text), std::string::npos) << record;
    EXPECT_NE(record.find(id), std::string::npos) << record;
  }
  // Two failures yield two distinct ids, so each id points to one record.
  EXPECT_EQ(ids.size(), 2u);  // each failure its own id
  // Clears the global handler so later tests do not log into this capture.
  kelog::Setup(nullptr);
}

TEST(Reply, CustomTableAndForeignThrows) {
  const CodeTable codes = {{401, "用户token失效"}, {409, "busy"}};
  http::Response w;
  // Code 409 is in this custom table, so the table sets both the status (409) and the message
  // ("busy" in place of "x").
  Reply(w, codes, [] { throw HttpReply{409, 1, "x"}; });
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(w.Body(), "{\n    \"code\": 409,\n    \"data\": 1,\n    \"message\": \"busy\"\n}\n");

  // Something that is neither a reply nor an exception passes through, nothing written.
  http::Response w2;
  // A throw of any other type leaves Reply unchanged, with no header or body written first.
  EXPECT_THROW(Reply(w2, codes, [] { throw 42; }), int);
  EXPECT_FALSE(w2.HeaderWritten());
  EXPECT_TRUE(w2.Body().empty());

  // A header sent by the work stays as it was.
  http::Response w3;
  w3.Header().Set("Content-Type", "text/csv");
  // Once the work has written the header itself, Reply adds nothing, so the work's status and
  // content type reach the client.
  Reply(w3, codes, [&] { w3.WriteHeader(202); });
  EXPECT_EQ(w3.Status(), 202);
  EXPECT_EQ(w3.Header().Get("Content-Type"), "text/csv");
}

// Everything of a response the server would send.
struct Sent {
  int status;
  bool header_written;
  // Header fields as ordered pairs, so the order and any repeats are compared as well.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool operator==(const Sent&) const = default;
};
Sent SentOf(const http::Response& w) { return {w.Status(), w.HeaderWritten(), w.Header().All(), w.Body()}; }

// A reply returned, or returned encoded ahead, is written byte for byte as the same reply thrown,
// under the standard table and under a custom one.
TEST(ReplyAnswer, SameBytesAsThrown) {
  struct Case {
    const char* what;
    HttpReply reply;
  };
  const Case cases[] = {
      {"success with data", HttpReply{200, json::object{{"total", 2}, {"list", json::array{"a", "<b>"}}}, "OK"}},
      {"table code: status and message from the table", HttpReply{401, "0", "session not found"}},
      {"code of the custom table only", HttpReply{409, 1, "x"}},
      {"400 travels in a 200", HttpReply{400, json::array{"missing 'user'"}, "调用参数错误"}},
      {"code 0 with text data", HttpReply{0, "data", "ok"}},
      {"data that cannot be encoded", HttpReply{200, json::array{std::nan("")}, ""}},
  };
  // Each case runs under the standard table and a two-entry custom table: 6 cases times 2 tables,
  // 12 comparisons.
  const CodeTable tables[] = {StandardCodes(), {{401, "用户token失效"}, {409, "busy"}}};
  for (const CodeTable& codes : tables) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", table of " + std::to_string(codes.size()));
      http::Response thrown;
      // The same reply in three forms: thrown, returned by value, and encoded ahead by Encode and
      // returned as a pointer.
      Reply(thrown, codes, [&] { throw HttpReply(c.reply); });
      http::Response returned;
      ReplyAnswer(returned, codes, [&]() -> Answer { return HttpReply(c.reply); });
      // Encode keeps the status and body ready, so a constant reply can be built once and shared
      // between requests; the pointer must outlive the call.
      const EncodedReply ready = Encode(codes, HttpReply(c.reply));
      http::Response encoded;
      ReplyAnswer(encoded, codes, [&]() -> Answer { return &ready; });
      EXPECT_EQ(SentOf(returned), SentOf(thrown));
      EXPECT_EQ(SentOf(encoded), SentOf(thrown));
      // The encoded reply's own fields must match the thrown one too, not only the written
      // response.
      EXPECT_EQ(ready.status, thrown.Status());
      EXPECT_EQ(ready.body, thrown.Body());
    }
  }
}

// A reply with a status of its own keeps its message and sends that status; the code table
// still wins for its codes, and a 403 without a status of its own travels in a 200.
TEST(Reply, OwnStatus) {
  struct Case {
    const char* what;
    HttpReply reply;
    int status;
    std::string message;
  };
  // The fourth HttpReply value is the HTTP status to send. Without it a 403 travels in a 200. A
  // table code such as 401 ignores it: it is sent as 401 with the table's message.
  const Case cases[] = {
      {"refused by role", HttpReply{403, nullptr, "权限不足", 403}, 403, "权限不足"},
      {"refused by the endpoint's own rule", HttpReply{403, nullptr, "无效的用户名或密码"}, 200, "无效的用户名或密码"},
      {"too many attempts", HttpReply{429, 900, "尝试次数过多，请稍后再试", 429}, 429, "尝试次数过多，请稍后再试"},
      {"table code", HttpReply{401, "0", "session not found", 403}, 401, "用户token失效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Response w;
    Reply(w, StandardCodes(), [&] { throw HttpReply(c.reply); });
    EXPECT_EQ(w.Status(), c.status);
    json::value body = json::parse(w.Body());
    EXPECT_EQ(body.at("code"), c.reply.Code);
    EXPECT_EQ(body.at("message"), json::value(c.message));
    // The status only chooses the HTTP status line; the envelope keeps exactly three members.
    EXPECT_EQ(body.as_object().size(), 3u) << "the status is not a member of the envelope";
  }
}

// What is not a returned reply: the empty answer, throws, and a header the work sent itself.
TEST(ReplyAnswer, OtherOutcomesAsReply) {
  struct Case {
    const char* what;
    std::function<void(http::Response&)> plain;  // for Reply
    // The same outcome written for ReplyAnswer, which returns an Answer instead of only throwing.
    std::function<Answer(http::Response&)> answer;
  };
  // An empty Answer writes the same envelope as work that returns normally: code 0, null data,
  // empty message.
  const Case cases[] = {
      {"empty answer is the empty envelope", [](http::Response&) {}, [](http::Response&) -> Answer { return {}; }},
      {"a thrown reply still counts", [](http::Response&) { throw HttpReply{401, "0", "x"}; },
       [](http::Response&) -> Answer { throw HttpReply{401, "0", "x"}; }},
      {"a failure written for the caller", [](http::Response&) { throw CallerError("unknown app 'x'"); },
       [](http::Response&) -> Answer { throw CallerError("unknown app 'x'"); }},
      {"a header sent by the work stays",
       [](http::Response& w) {
         w.Header().Set("Content-Type", "text/csv");
         w.WriteHeader(202);
         throw HttpReply{200, nullptr, "OK"};
       },
       [](http::Response& w) -> Answer {
         w.Header().Set("Content-Type", "text/csv");
         w.WriteHeader(202);
         return HttpReply{200, nullptr, "OK"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Response a;
    // Both lambdas capture their own response, so work that writes its own header writes it to the
    // response being compared.
    Reply(a, StandardCodes(), [&] { c.plain(a); });
    http::Response b;
    ReplyAnswer(b, StandardCodes(), [&] { return c.answer(b); });
    EXPECT_EQ(SentOf(b), SentOf(a));
  }
  // Something that is neither a reply nor an exception passes through, nothing written.
  http::Response w;
  // ReplyAnswer lets foreign throws pass just as Reply does.
  EXPECT_THROW(ReplyAnswer(w, StandardCodes(), []() -> Answer { throw 42; }), int);
  EXPECT_FALSE(w.HeaderWritten());
  EXPECT_TRUE(w.Body().empty());
}

TEST(Reply, CheckArgs) {
  Result ok;
  EXPECT_NO_THROW(checkArgs(ok));
  Result bad;
  // Errors go in as given; the reply keeps their order, so the expected array matches them one for
  // one.
  bad.Errors = {"missing 'pass'", "missing 'user'"};
  try {
    checkArgs(bad);
    ADD_FAILURE() << "no reply";
  } catch (const HttpReply& r) {
    EXPECT_EQ(r.Code, 400);
    EXPECT_EQ(r.Mesg, "调用参数错误");
    // A failed argument check becomes code 400 with the argument-error message and the error list
    // as data.
    EXPECT_EQ(r.Data, (json::array{"missing 'pass'", "missing 'user'"}));
  }
}

// ---------------------------------------------------------------------------------------
// CORS

TEST(Cors, HeadersAndPreflight) {
  struct Case {
    const char* method;
    bool preflight;
  };
  // Only the exact uppercase method OPTIONS counts as a preflight; "options" in lowercase is
  // handled as an ordinary request.
  const Case cases[] = {{"GET", false}, {"POST", false}, {"OPTIONS", true}, {"options", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    http::Response w;
    // An Allow-Origin header set earlier must survive, which shows AllowCORS adds its value
    // instead of replacing it.
    w.Header().Add("Access-Control-Allow-Origin", "https://earlier.example");
    const bool answered = AllowCORS(w, MakeRequest(c.method, "/api/x"));
    EXPECT_EQ(answered, c.preflight);
    EXPECT_EQ(w.Header().GetAll("Access-Control-Allow-Origin"),
              (std::vector<std::string>{"https://earlier.example", "*"}));
    EXPECT_EQ(w.Header().Get("Access-Control-Allow-Methods"), "DELETE, POST, GET, OPTIONS");
    EXPECT_EQ(w.Header().Get("Access-Control-Allow-Headers"),
              "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With");
    // A preflight is fully answered (header written, empty body) and the caller must stop;
    // otherwise nothing is written yet and serving continues.
    EXPECT_EQ(w.HeaderWritten(), c.preflight);
    EXPECT_TRUE(w.Body().empty());
  }
}

// With origins set, only a listed Origin is named (and the reply varies by it); without a list
// every origin is "*".
TEST(Cors, OriginsNarrowTheAnswer) {
  // Sets the global origin list; it is cleared again before the test ends so other tests see the
  // default "*".
  SetCorsOrigins({"https://console.example.org", "http://127.0.0.1:8080"});
  struct Case {
    const char* origin;
    std::vector<std::string> allowed;
  };
  // Matching is exact: a listed origin with extra text appended, an unlisted origin and a missing
  // Origin header get no Allow-Origin value at all.
  const Case cases[] = {
      {"https://console.example.org", {"https://console.example.org"}},
      {"http://127.0.0.1:8080", {"http://127.0.0.1:8080"}},
      {"https://elsewhere.example", {}},
      {"https://console.example.org.evil", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    http::Request r = MakeRequest("POST", "/api/login");
    // An empty origin string means the request carries no Origin header.
    if (*c.origin) r.header.Add("Origin", c.origin);
    http::Response w;
    EXPECT_FALSE(AllowCORS(w, r));
    EXPECT_EQ(w.Header().GetAll("Access-Control-Allow-Origin"), c.allowed);
    // With a list set, Vary: Origin is sent even when the origin is refused, so caches keep
    // answers for different origins apart.
    EXPECT_EQ(w.Header().Get("Vary"), "Origin");
  }
  // An empty list returns to the wildcard answer, which does not depend on Origin and so sends no
  // Vary.
  SetCorsOrigins({});
  http::Request r = MakeRequest("GET", "/api/x");
  r.header.Add("Origin", "https://elsewhere.example");
  http::Response w;
  EXPECT_FALSE(AllowCORS(w, r));
  EXPECT_EQ(w.Header().GetAll("Access-Control-Allow-Origin"), std::vector<std::string>{"*"});
  EXPECT_FALSE(w.Header().Has("Vary"));
}

// ---------------------------------------------------------------------------------------
// Help

TEST(Help, LoginDescription) {
  Parser p = Login();
  Error e = Spec(p);
  // The usage sorts arguments by name and marks required ones with angle brackets and optional
  // ones with square brackets, whatever order the table uses.
  EXPECT_EQ(e.usage, "/api/login?[app]&[help]&<pass>&<user>");
  // Members come out in key order. Required arguments have no "default", an optional string
  // without one shows "", and help defaults to false; the purpose entry becomes "for" and is not
  // listed as an argument.
  EXPECT_EQ(WriteJson(e.Mapify()),
            R"({"arg":[)"
            R"({"default":"","memo":"","name":"app","position":0,"required":false,"type":"string"},)"
            R"({"default":false,"memo":"","name":"help","position":0,"required":false,"type":"bool"},)"
            R"({"memo":"","name":"pass","position":0,"required":true,"type":"string"},)"
            R"({"memo":"","name":"user","position":0,"required":true,"type":"string"}],)"
            R"("for":"获取访问令牌","uri":"/api/login?[app]&[help]&<pass>&<user>"})");
}

TEST(Help, DeviceLikeDescription) {
  Parser p = MustInit("/api/ui/device", {PurposeEntry("设备列表等"), P("t", "string", {}, true), P("category", "string", {}, true),
                                         P("zorid", "string"), P("name", "string", {}, false, "POST"),
                                         P("page", "int", 1, false, "", PageCheck()),
                                         P("limit", "int", 10, false, "", LimitCheck()), HelpParam()});
  json::object m = Spec(p).Mapify();
  const json::array& args = m.at("arg").as_array();
  // Seven arguments: the purpose entry adds none, and help is counted. They are sorted by name,
  // category first and zorid last.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args.front().at("name"), "category");
  EXPECT_EQ(args.back().at("name"), "zorid");
  EXPECT_EQ(m.at("uri"), "/api/ui/device?<category>&[help]&[limit]&[name]&[page]&<t>&[zorid]");
  for (const auto& a : args) {
    const auto& d = a.as_object();
    SCOPED_TRACE(WriteJson(d));
    if (d.at("name") == "limit") {
      // A check adds a "check" member with its description, and a default keeps its type (10 stays
      // an int).
      EXPECT_EQ(WriteJson(d), R"({"check":"1~100之间的整数","default":10,"memo":"","name":"limit","position":0,)"
                              R"("required":false,"type":"int"})");
    } else if (d.at("name") == "page") {
      EXPECT_EQ(d.at("check"), "最小为1的整数");
      EXPECT_EQ(d.at("default"), 1);
    } else if (d.at("name") == "name") {
      EXPECT_EQ(d.at("methods"), "POST");
    } else {
      // Arguments valid for every method or without a check have no "methods" or "check" member at
      // all.
      EXPECT_FALSE(d.contains("methods"));
      EXPECT_FALSE(d.contains("check"));
    }
  }
}

TEST(Help, UsageLinesAndOptionalKeys) {
  // A check function that always passes; the expected output shows that a check alone adds no
  // "check" member.
  auto rule_free = [](const std::optional<Converted>&) -> std::optional<std::string> { return std::nullopt; };
  std::vector<Param> with_positions = {P("id", "int", {}, true), P("sub", "string"), P("q", "float", 1.5f, false, "get, post"),
                                       P("raw", "blob", Bytes{"hi"}), P("k", "string", {}, false, "", rule_free)};
  // A Position above zero makes the argument a path segment after the route, in position order,
  // instead of a query argument.
  with_positions[0].Position = 1;
  with_positions[1].Position = 2;

  struct Case {
    const char* what;
    std::string route;
    std::vector<Param> table;
    std::string uri;
  };
  // Positional segments come after the route in position order, followed by "?" and the named
  // arguments. With a root route of "" or "/" the usage starts with the segments or the "?".
  const Case cases[] = {
      {"positional then named", "/api/item/", with_positions, "/api/item/<id>/[sub]?[k]&[q]&[raw]"},
      {"root route, nothing", "", {}, ""},
      {"root route, named", "/", {P("a", "")}, "?[a]"},
      {"positional on the root", "", {with_positions[0], with_positions[1]}, "<id>/[sub]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Parser p = MustInit(c.route, c.table);
    EXPECT_EQ(Spec(p).usage, c.uri);
  }

  Parser p = MustInit("/api/item", with_positions);
  // Problems passed to Spec appear as "err"; "for" is empty since this table has no purpose entry.
  json::object m = Spec(p, {"first problem", "second"}).Mapify();
  // Arguments are sorted by name here as well, not by position. The method list "get, post" comes
  // out as "get,post", the float default stays 1.5, and the blob default is written
  // base64-encoded.
  EXPECT_EQ(WriteJson(m),
            R"({"arg":[)"
            R"({"memo":"","name":"id","position":1,"required":true,"type":"int"},)"
            R"({"default":"","memo":"","name":"k","position":0,"required":false,"type":"string"},)"
            R"({"default":1.5,"memo":"","methods":"get,post","name":"q","position":0,"required":false,"type":"float"},)"
            R"({"default":"aGk=","memo":"","name":"raw","position":0,"required":false,"type":"blob"},)"
            R"({"default":"","memo":"","name":"sub","position":2,"required":false,"type":"string"}],)"
            R"("err":["first problem","second"],"for":"","uri":"/api/item/<id>/[sub]?[k]&[q]&[raw]"})");
}

// ---------------------------------------------------------------------------------------
// The request skeleton

class SkeletonTest : public ::testing::Test {
 protected:
  // Records which steps ran.
  std::vector<std::string> steps_;
  // admit refuses PUT with 405 and authorize accepts only the token "good"; each records its name
  // so the test can check which steps ran and in what order.
  Skeleton WithToken(bool check_args) {
    Skeleton s;
    s.check_args = check_args;
    s.admit = [this](const Parser&, const http::Request& r) {
      steps_.push_back("admit");
      if (r.method == "PUT") throw HttpReply{405, nullptr, "Method Not Allowed"};
    };
    s.authorize = [this](const Result& r, const http::Request&) {
      steps_.push_back("authorize");
      if (r.FirstString("t") != "good") throw HttpReply{401, "0", "bad token"};
    };
    return s;
  }
  // Work throws its reply with the user argument as data, which shows the parsed Result reached
  // it.
  std::function<void(Result&)> Work() {
    return [this](Result& r) {
      steps_.push_back("work");
      throw HttpReply{200, json::value(r.FirstString("user")), ""};
    };
  }
  // Work() returning its reply instead.
  std::function<Answer(Result&)> AnswerWork() {
    return [this](Result& r) -> Answer {
      steps_.push_back("work");
      return HttpReply{200, json::value(r.FirstString("user")), ""};
    };
  }
};

// The login table plus the token argument the other endpoints have.
Parser WithTokenArg() {
  // Same required user and pass as the login table, plus an optional t that carries the token.
  return MustInit("/api/x", {PurposeEntry("x"), P("user", "string", {}, true), P("pass", "string", {}, true),
                             P("t", "string"), HelpParam()});
}

TEST_F(SkeletonTest, Steps) {
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    bool check_args;
    std::vector<std::string> steps;
    int status;
    // -100 marks the preflight, where no envelope is written, so there is no code or message to
    // compare.
    int code;  // -100: no body expected
    std::string message;
  };
  // The form body carries user and pass, but GET reads only the query, so "GET /api/x?t=good" has
  // argument errors while the same target sent by POST does not. Order: admit, then help or the
  // argument check, then authorize, then work; help still needs a valid token.
  const Case cases[] = {
      {"pre-flight: nothing else runs", "OPTIONS", "/api/x", true, {}, 200, -100, ""},
      {"help without a token: refused like the work", "GET", "/api/x?help", true, {"admit", "authorize"}, 401, 401,
       "用户token失效"},
      {"help with a bad token", "GET", "/api/x?help&t=bad", true, {"admit", "authorize"}, 401, 401, "用户token失效"},
      {"help with a token needs no arguments", "GET", "/api/x?help&t=good", true, {"admit", "authorize"}, 200, 200,
       ""},
      {"admission refuses before help", "PUT", "/api/x?help&t=good", true, {"admit"}, 200, 405,
       "Method Not Allowed"},
      {"admission refuses before the token", "PUT", "/api/x?t=bad", false, {"admit"}, 200, 405,
       "Method Not Allowed"},
      {"argument errors stop before the token", "GET", "/api/x?t=good", true, {"admit"}, 200, 400, "调用参数错误"},
      {"argument errors ignored by most endpoints", "GET", "/api/x?t=good", false, {"admit", "authorize", "work"},
       200, 200, ""},
      {"bad token", "GET", "/api/x?user=u&pass=p&t=bad", true, {"admit", "authorize"}, 401, 401, "用户token失效"},
      {"no token", "GET", "/api/x?user=u&pass=p", true, {"admit", "authorize"}, 401, 401, "用户token失效"},
      {"work runs last", "POST", "/api/x?t=good", true, {"admit", "authorize", "work"}, 200, 200, ""},
  };
  Parser p = WithTokenArg();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    steps_.clear();
    http::Request r = MakeRequest(c.method, c.target, {{"Content-Type", "application/x-www-form-urlencoded"}},
                                  "user=u&pass=p");
    http::Response w;
    // The skeleton is rebuilt for each case because check_args changes and the lambdas capture
    // this test's step list.
    Serve(p, w, r, WithToken(c.check_args), Work());
    EXPECT_EQ(steps_, c.steps);
    EXPECT_EQ(w.Status(), c.status);
    // The CORS header is present on every outcome, even refusals, because AllowCORS runs before
    // the skeleton's steps.
    EXPECT_EQ(w.Header().Get("Access-Control-Allow-Origin"), "*");
    {
      // The same request served by work that returns its reply: the same steps, the same bytes.
      const std::vector<std::string> thrown_steps = steps_;
      steps_.clear();
      http::Request r2 = MakeRequest(c.method, c.target, {{"Content-Type", "application/x-www-form-urlencoded"}},
                                     "user=u&pass=p");
      http::Response w2;
      // A fresh request is built, since serving may have consumed the first one's body.
      ServeAnswer(p, w2, r2, WithToken(c.check_args), AnswerWork());
      EXPECT_EQ(steps_, thrown_steps);
      EXPECT_EQ(SentOf(w2), SentOf(w));
    }
    if (c.code == -100) {
      EXPECT_TRUE(w.Body().empty());
      EXPECT_FALSE(w.Header().Has("Content-Type"));
      continue;
    }
    json::value body = json::parse(w.Body());
    EXPECT_EQ(body.at("code"), c.code);
    EXPECT_EQ(body.at("message"), json::value(c.message));
  }
}

TEST_F(SkeletonTest, HelpRepliesTheDescription) {
  // An endpoint without a token (the login's skeleton): help is public.
  Parser p = Login();
  // A skeleton with no admit or authorize, so help needs no token and answers the description at
  // once.
  Skeleton open;
  open.check_args = true;
  http::Response w;
  http::Request r = MakeRequest("GET", "/api/login?help=1");
  Serve(p, w, r, open, Work());
  // The help body is the description wrapped as data in a 200 envelope, written with the same
  // kReplyJson format Reply uses.
  EXPECT_EQ(w.Body(), WriteJson(HttpReply{200, Spec(p).Mapify(), ""}.ToJson(), kReplyJson));
  // Neither work nor any step ran, since help replies before the work.
  EXPECT_TRUE(steps_.empty());
}

// ---------------------------------------------------------------------------------------
// Registration

// Endpoint types as the service declares them.
struct apiProbe : Parser {
  // Sends back as data the path segments that follow the route, so each mux case shows which
  // sub-path reached the endpoint.
  void ServeHTTP(http::Response& w, http::Request& r) {
    Serve(*this, w, r, Skeleton{}, [](Result& res) {
      throw HttpReply{200, json::array(res.Segments.begin(), res.Segments.end()), ""};
    });
  }
};
// Never initialized, so Register must refuse it.
struct apiUnready : Parser {};

TEST(Register, ServesThroughAMux) {
  apiProbe probe;
  ASSERT_EQ(probe.Init("/api/probe", {PurposeEntry("probe"), HelpParam()}), std::nullopt);
  Parser bare = MustInit("/api/bare/", {});
  http::ServeMux mux, other;
  // One Register call can mount the same endpoint on several muxes.
  Register(probe, mux, other);
  // A Parser with no ServeHTTP of its own answers 501 "not implemented" on its route and on paths
  // below it.
  Register(bare, mux);

  struct Case {
    http::ServeMux* mux;
    std::string target;
    int status;
    std::string body;
  };
  // "/api/probex" only shares a prefix with the route, so the mux finds no route and answers its
  // own 404.
  const Case cases[] = {
      {&mux, "/api/probe", 200, "{\n    \"code\": 200,\n    \"data\": [],\n    \"message\": \"\"\n}\n"},
      {&other, "/api/probe/a/b", 200,
       "{\n    \"code\": 200,\n    \"data\": [\n        \"a\",\n        \"b\"\n    ],\n    \"message\": \"\"\n}\n"},
      {&mux, "/api/bare", 501, "not implemented"},
      {&mux, "/api/bare/x", 501, "not implemented"},
      {&mux, "/api/probex", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    http::Request r = MakeRequest("GET", c.target);
    http::Response w;
    c.mux->ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
  }

  apiUnready unready;
  try {
    Register(unready, mux);
    ADD_FAILURE() << "no exception";
  } catch (const kelog::Error& e) {
    // The error names the endpoint type by its short name, found through TypeName.
    EXPECT_STREQ(e.what(), "ruta: handler apiUnready not initialized");
  }
  // The same routes twice is the router's error.
  EXPECT_THROW(Register(probe, mux), std::invalid_argument);
}

TEST(Register, TypeNames) {
  // The type lives in ruta and an unnamed namespace, yet only its own name is kept; template
  // arguments keep their full qualification.
  EXPECT_EQ(TypeName(typeid(apiProbe)), "apiProbe");
  EXPECT_EQ(TypeName(typeid(Parser)), "Parser");
  EXPECT_EQ(TypeName(typeid(std::vector<Parser>)), "vector<ruta::Parser, std::allocator<ruta::Parser> >");
}

}  // namespace
}  // namespace ruta

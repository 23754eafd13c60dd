// The service frame seen from outside: command line, start-up, schema, login, menu, CORS,
// help, console files.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "e2e/harness.h"
#include "sqlet/sqlet.h"
#include "support/eventually.h"
#include "sys/crypto.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using e2e::Reply;
using e2e::Service;

// Converts a JSON string value to std::string; boost::json's as_string throws when the value is
// not a string, so a reply field of the wrong kind fails the test rather than comparing as empty.
std::string Str(const boost::json::value& v) { return std::string(v.as_string()); }

TEST(Frame, VersionHelpAndBadFlags) {
  std::string dir = fs::temp_directory_path().string();
  // The configuration path does not exist, yet the exit code must be 0: -version is answered
  // without reading the configuration.
  e2e::RunResult v = e2e::RunBinary({"-version", "-conf", "/nonexistent/x.yaml"}, dir);
  EXPECT_EQ(v.exit_code, 0);
  // The whole of standard output must match, trailing newline included, e.g. "V3.1a/main\n".
  EXPECT_TRUE(std::regex_match(v.out, std::regex("V[0-9]+\\.[0-9a-z]+/main\n"))) << v.out;

  e2e::RunResult h = e2e::RunBinary({"-h"}, dir);
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_NE(h.err.find("configuration file"), std::string::npos);

  e2e::RunResult bad = e2e::RunBinary({"-nope"}, dir);
  // An undefined flag exits with 2, distinct from the 1 used for configuration and start-up
  // failures in the tests below.
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -nope"), std::string::npos);
}

TEST(Frame, BadConfigurationExitsOne) {
  // A random suffix gives each run its own directory, so parallel or leftover runs cannot share
  // files.
  std::string dir = (fs::temp_directory_path() / ("ranvel_badcfg_" + sys::RandomHex(4))).string();
  fs::create_directories(dir);
  std::ofstream(dir + "/empty.yaml") << "";
  std::ofstream(dir + "/wrong.yaml") << "port: eighty\n";
  // Three failure kinds: an empty file, a value of the wrong type for port, and a file that does
  // not exist; each must exit 1.
  for (const char* f : {"empty.yaml", "wrong.yaml", "missing.yaml"}) {
    SCOPED_TRACE(f);
    e2e::RunResult r = e2e::RunBinary({"-conf", dir + "/" + f}, dir);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.err.empty());  // no log sink yet: the failure is on standard error
  }
  fs::remove_all(dir);
}

TEST(Frame, DatabaseFailureGoesToTheLogOnly) {
  Service::Options o;
  // Only the database password is wrong, so start-up gets as far as connecting and fails there.
  o.overrides["db_pass"] = "wrong-" + sys::RandomHex(4);
  // With start off the harness prepares the directory and configuration but does not launch the
  // binary, so the test can run it directly and see its exit code and streams.
  o.start = false;
  Service s(o);
  e2e::RunResult r = e2e::RunBinary({"-conf", s.ConfigPath()}, s.Dir());
  EXPECT_EQ(r.exit_code, 1);
  // Once logging is set up the failure goes only to the log: both streams stay empty, unlike the
  // configuration failures above.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::string logs = s.AllLogs();
  EXPECT_NE(logs.find("Access denied"), std::string::npos) << logs;
  // The rejected password itself must not be written into the log text.
  EXPECT_EQ(logs.find(o.overrides["db_pass"]), std::string::npos);
}

TEST(Frame, SchemaIsCreatedOnceAndStartsTwice) {
  Service s;
  std::string first = s.Stdout();
  const char* tables[] = {"alert", "alert_delivery", "collector_mark", "download_log", "ext_channel", "ext_device", "ext_device_log", "ext_resource", "login_session", "openapi_data",
                          "resource", "sensor", "sensor_log", "sync_resource", "sync_resource_queue", "vidcamera", "worker_lease"};
  std::string expect;
  // Builds the exact expected start of standard output, one "init table: <name>.sql" line per
  // table in array order, e.g. "init table: alert.sql\n".
  for (const char* t : tables) expect += std::string("init table: ") + t + ".sql\n";
  EXPECT_EQ(first.substr(0, expect.size()), expect);
  EXPECT_NE(first.find("ranvel: port=" + std::to_string(s.Port()) + "; log=" + s.Dir() + "/logs\n"),
            std::string::npos);

  auto dump = [&] {
    std::string all;
    for (const char* t : tables) {
      auto rows = s.Db().Query(std::string("SHOW CREATE TABLE `") + t + "`");
      sqlet::FetchRow(rows, [&](sqlet::Record& r) {
        all += r.Str("Create Table") + "\n";
        return true;
      });
    }
    return all;
  };
  std::string before = dump();
  // SHOW CREATE TABLE includes the table's AUTO_INCREMENT value, so the dump captures counters as
  // well as columns; this checks the configured start value is applied.
  EXPECT_NE(before.find("AUTO_INCREMENT=157284"), std::string::npos);
  // Rows written before the restart must still be there after it, which a dropped and recreated
  // table would lose.
  s.Db().Exec("INSERT INTO sensor_log (id, zorid, props) VALUES ('a', 7, '{}'), ('b', 7, '{}')");
  s.Stop();
  s.Start();
  // Start returns once the new binary listens, never on the first run's output.
  EXPECT_EQ(s.Get("/api/health").status, 200);
  // The init lines are printed again on the second start, but the dump comparison below shows no
  // table was altered or recreated.
  EXPECT_EQ(s.Stdout().substr(0, expect.size()), expect);
  EXPECT_EQ(dump(), before);
  auto n = s.Db().QueryRow("SELECT COUNT(*) AS n FROM sensor_log WHERE zorid = 7");
  ASSERT_TRUE(n);
  // Both inserted rows with zorid 7 survive the restart.
  EXPECT_EQ(n->Int("n"), 2);
}

// Two binaries of one installation: one database and one directory tree, each its own port,
// configuration and logs.
TEST(Frame, PeerSharesDatabaseAndDirectories) {
  Service a;
  Service::Options o;
  // Setting peer makes b share a's database and directory tree while getting its own port,
  // configuration file and log directory, as the assertions below check.
  o.peer = &a;
  Service b(o);
  ASSERT_NE(a.Port(), b.Port());
  EXPECT_EQ(b.DbName(), a.DbName());
  EXPECT_EQ(b.Dir(), a.Dir());
  EXPECT_NE(b.ConfigPath(), a.ConfigPath());
  EXPECT_NE(b.LogDir(), a.LogDir());
  EXPECT_NE(b.Stdout().find("ranvel: port=" + std::to_string(b.Port()) + "; log=" + b.LogDir() + "\n"),
            std::string::npos)
      << b.Stdout();
  for (Service* s : {&a, &b}) {
    SCOPED_TRACE(s->ConfigPath());
    Reply h = s->Get("/api/health");
    EXPECT_EQ(h.status, 200) << h.body;
    EXPECT_EQ(h.Json().at("status").as_string(), "ok");
    // A console file written once is served by both.
    std::ofstream(a.Path("web/shared.css")) << "p{}";
    Reply css = s->Get("/web/shared.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.body, "p{}");
    // Login works on both, so both reach the one shared database.
    EXPECT_FALSE(s->Login().empty());
  }
  // Each writes its own logs; neither writes into the other's.
  EXPECT_NE(a.AllLogs().find(a.LogDir()), std::string::npos);
  // a's logs must never mention b's log directory.
  EXPECT_EQ(a.AllLogs().find(b.LogDir()), std::string::npos);
  EXPECT_NE(b.AllLogs().find(b.LogDir()), std::string::npos);
  // The trailing slash stops a path that merely begins with a's log directory name from counting
  // as a match.
  EXPECT_EQ(b.AllLogs().find(a.LogDir() + "/"), std::string::npos);
}

TEST(Frame, PortInUseFailsWithPointerToTheLogs) {
  Service a;
  Service::Options o;
  o.overrides["port"] = std::to_string(a.Port());
  o.start = false;
  Service b(o);
  // The configured port is already held by a, so binding fails.
  e2e::RunResult r = e2e::RunBinary({"-conf", b.ConfigPath()}, b.Dir());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("address already in use"), std::string::npos) << r.err;
  // The start-up error on standard error names the log directory, e.g. "for more info, see
  // '<dir>/logs'".
  EXPECT_NE(r.err.find("for more info, see '" + b.Dir() + "/logs'"), std::string::npos) << r.err;
}

// The harness itself: a port found free can be taken by someone else before the binary binds
// it (a test's listener, a client socket); the service then starts on another port.
TEST(Frame, HarnessMovesToAnotherPortWhenItsPortIsTaken) {
  Service::Options o;
  o.start = false;
  o.twin = false;
  Service s(o);
  // The port the harness chose before the binary runs; the test takes it first so the binary
  // cannot bind it.
  int taken = s.Port();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(taken));
  // Binding with INADDR_ANY and listening on the chosen port makes it unavailable for the whole of
  // Start.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 1), 0);
  s.Start();
  ::close(fd);
  EXPECT_NE(s.Port(), taken);
  EXPECT_FALSE(s.Login().empty());
  std::ifstream in(s.ConfigPath());
  // A leading newline lets the "\naddr:" search below also match when addr is the file's first
  // line.
  std::string conf = "\n" + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The configuration file is rewritten with the new port, so a rerun of the binary uses the port
  // it actually listens on.
  EXPECT_NE(conf.find("\naddr: \"127.0.0.1:" + std::to_string(s.Port()) + "\"\n"), std::string::npos) << conf;
}

TEST(Frame, LoginAndMenu) {
  Service s;
  // No arguments: 400 with both missing texts, in name order; indented body ending in a newline.
  Reply none = s.Get("/api/login");
  // Login errors use HTTP status 200 and carry the error code in the JSON body; the menu's token
  // failure later uses HTTP 401 instead.
  EXPECT_EQ(none.status, 200);
  // The exact body fixes the four-space indentation, the sorted key order, both missing arguments
  // in name order and the final newline.
  EXPECT_EQ(none.body,
            "{\n    \"code\": 400,\n    \"data\": [\n        \"missing 'pass'\",\n        \"missing 'user'\"\n    ],\n"
            "    \"message\": \"调用参数错误\"\n}\n");
  // GET with both: 405.
  Reply get = s.Get("/api/login?user=" + s.User() + "&pass=" + s.Pass());
  // Credentials given as query arguments of a GET are refused with 405 in the body, even when they
  // are correct.
  EXPECT_EQ(get.Json().at("code").as_int64(), 405);
  EXPECT_EQ(Str(get.Json().at("message")), "Method Not Allowed");
  // Wrong password: 403.
  Reply wrong = s.PostForm("/api/login", "user=" + s.User() + "&pass=nope&app=web");
  EXPECT_EQ(wrong.Json().at("code").as_int64(), 403);
  EXPECT_EQ(Str(wrong.Json().at("message")), "无效的用户名或密码");
  // Unknown or missing app: -1.
  for (const char* app : {"&app=mobile", ""}) {
    Reply r = s.PostForm("/api/login", "user=" + s.User() + "&pass=" + s.Pass() + app);
    EXPECT_EQ(r.Json().at("code").as_int64(), -1) << r.body;
    EXPECT_EQ(Str(r.Json().at("message")), "internal server error");
    // The one failure text written for callers stays in the reply.
    EXPECT_EQ(Str(r.Json().at("data")), std::string("unknown app '") + (*app ? "mobile" : "") + "'");
  }
  // Good logins: distinct 32-hex tokens, both valid; a JSON body works too.
  std::string t1 = s.Login("web");
  http::Headers json;
  json.Add("Content-Type", "application/json");
  Reply r2 = s.Request("POST", "/api/login",
                       "{\"user\":\"" + s.User() + "\",\"pass\":\"" + s.Pass() + "\",\"app\":\"*\"}", json);
  auto v2 = r2.Json();
  ASSERT_EQ(v2.at("code").as_int64(), 200) << r2.body;
  std::string t2 = Str(v2.at("data").at("token"));
  EXPECT_TRUE(std::regex_match(t1, std::regex("[0-9a-f]{32}")));
  // Two logins by the same user yield different tokens.
  EXPECT_NE(t1, t2);
  int64_t expire = v2.at("data").at("expire").as_int64();
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // The expiry must lie 2592000000 ms (30 × 86400000) after now, within 60000 ms, one minute, of
  // slack.
  EXPECT_NEAR(expire - now_ms, 2592000000LL, 60000);
  EXPECT_EQ(Str(v2.at("data").at("name")), "护林员");

  // Menus.
  auto titles = [&](const std::string& target) {
    Reply r = s.Get(target);
    std::vector<std::string> out;
    auto v = r.Json();
    // On a non-200 reply the lambda returns the raw body as its only element, so a failed
    // comparison prints the error reply instead of throwing on missing data.
    if (v.at("code").as_int64() != 200) return std::vector<std::string>{r.body};
    for (auto& it : v.at("data").as_array()) out.push_back(Str(it.at("title")));
    return out;
  };
  std::vector<std::string> admin = {"基础配置", "第三方配置", "摄像头配置"};
  std::vector<std::string> web = {"基站", "红外相机", "环境传感器", "摄像头", "下载列表"};
  EXPECT_EQ(titles("/api/ui/menu?app=admin&t=" + t1), admin);
  // Apart from app=admin, any app value, unknown or absent, gives the user menu for a valid token.
  for (const char* app : {"&app=web", "&app=*", "&app=other", ""}) {
    SCOPED_TRACE(app);
    EXPECT_EQ(titles(std::string("/api/ui/menu?t=") + t2 + app), web);
  }
  Reply menu = s.Get("/api/ui/menu?t=" + t1);
  // t1 was issued for app web, and a menu request without app returns the web menu; this checks an
  // entry's exact fields, key order and eight- and twelve-space nesting.
  EXPECT_NE(menu.body.find("{\n            \"icon\": \"icon_1.png\",\n            \"title\": \"基站\",\n"
                           "            \"url\": \"/device/station\"\n        }"),
            std::string::npos)
      << menu.body;
  // Without t: 400 before any token check; a wrong t: HTTP 401, data "0"; the cookie works.
  EXPECT_EQ(s.Get("/api/ui/menu").Json().at("code").as_int64(), 400);
  Reply bad = s.Get("/api/ui/menu?t=0123");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "{\n    \"code\": 401,\n    \"data\": \"0\",\n    \"message\": \"用户token失效\"\n}\n");
  http::Headers cookie;
  cookie.Add("Cookie", "t=" + t1);
  // The token may come from a cookie named t instead of the query argument.
  EXPECT_EQ(s.Request("GET", "/api/ui/menu?app=admin", "", cookie).Json().at("code").as_int64(), 200);

  // Secrets stay out of the logs.
  std::string logs = s.AllLogs() + s.Stdout() + s.Stderr();
  // Neither the password nor an issued token may show up in the logs or either output stream.
  EXPECT_EQ(logs.find(s.Pass()), std::string::npos);
  EXPECT_EQ(logs.find(t1), std::string::npos);
}

TEST(Frame, CorsPreflightAndHelp) {
  Service s;
  // A preflight to a token-protected endpoint needs no token and gets an empty 200 with the CORS
  // headers.
  Reply o = s.Request("OPTIONS", "/api/ui/menu");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "");
  EXPECT_EQ(o.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(o.header.Get("Access-Control-Allow-Methods"), "DELETE, POST, GET, OPTIONS");
  EXPECT_EQ(o.header.Get("Access-Control-Allow-Headers"),
            "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With");
  Reply h = s.Get("/api/login?help");
  auto v = h.Json();
  EXPECT_EQ(v.at("code").as_int64(), 200);
  EXPECT_EQ(Str(v.at("message")), "");
  // In the help text, optional arguments appear in square brackets and required ones in angle
  // brackets, all in name order.
  EXPECT_EQ(Str(v.at("data").at("uri")), "/api/login?[app]&[help]&<pass>&<user>");
  EXPECT_EQ(Str(v.at("data").at("for")), "获取访问令牌");
  // Help of an endpoint that wants a token: the usual 401 without a valid one.
  for (const std::string target : {"/api/ui/menu?help=1", "/api/ui/device?help", "/api/ui/device?help&t=nope"}) {
    SCOPED_TRACE(target);
    Reply no = s.Get(target);
    EXPECT_EQ(no.status, 401);
    EXPECT_EQ(no.Json().at("code").as_int64(), 401);
    // A refused help request must not leak the argument list.
    EXPECT_EQ(no.body.find("\"arg\""), std::string::npos) << no.body;
  }
  const std::string t = s.Login("web");
  Reply mh = s.Get("/api/ui/menu?help=1&t=" + t);
  EXPECT_EQ(mh.Json().at("code").as_int64(), 200);

  // The device list's description: arguments in name order, defaults, checks and methods.
  Reply dh = s.Get("/api/ui/device?help&t=" + t);
  auto d = dh.Json();
  ASSERT_EQ(d.at("code").as_int64(), 200) << dh.body;
  EXPECT_EQ(Str(d.at("message")), "");
  // The device help lists each argument as an object with its name and, where present, default,
  // check text and allowed methods.
  const auto& args = d.at("data").at("arg").as_array();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(Str(args.front().at("name")), "category");
  EXPECT_EQ(Str(args.back().at("name")), "zorid");
  bool saw_limit = false, saw_name = false;
  for (const auto& a : args) {
    if (Str(a.at("name")) == "limit") {
      saw_limit = true;
      // The limit default of 10 matches the default that ListBoundsOnEveryListEndpoint expects for
      // rejected limits.
      EXPECT_EQ(a.at("default").as_int64(), 10);
      EXPECT_EQ(Str(a.at("check")), "1~100之间的整数");
    }
    if (Str(a.at("name")) == "name") {
      saw_name = true;
      EXPECT_EQ(Str(a.at("methods")), "POST");
    }
  }
  EXPECT_TRUE(saw_limit);
  EXPECT_TRUE(saw_name);
  // The help reply uses the same indented layout as other replies, with data.arg as the first key.
  EXPECT_NE(dh.body.find("{\n    \"code\": 200,\n    \"data\": {\n        \"arg\": ["), std::string::npos) << dh.body;
}

TEST(Frame, ConsoleFiles) {
  Service s;
  fs::create_directories(s.Path("web/js"));
  // An upper-case extension must still map to a JavaScript content type.
  std::ofstream(s.Path("web/js/app.8f3a.JS")) << "console.log(1)";
  std::ofstream(s.Path("web/logo.png")) << "PNG";
  // A directory named with a .css extension triggers the 500 checked further down.
  fs::create_directories(s.Path("web/dir.css"));
  std::ofstream(s.Path("secret.txt")) << "outside";
  // Symbolic links pointing outside the console root must not be followed; the leak.css case
  // expects 404.
  fs::create_symlink(s.Path("secret.txt"), s.Path("web/leak.css"));
  // A link from the user console into the admin console tree is also outside the root and is
  // refused.
  fs::create_symlink(s.Path("admin"), s.Path("web/adm"));  // a link to a sibling tree is outside too
  // Unknown paths without a file, such as /web/device/camera and /web/favicon.ico, get the index
  // page; HEAD gets headers only; encoded dot segments are redirected as the cases state; POST is
  // refused with 405.
  struct Case {
    std::string method, target;
    int status;
    std::string type, body;
  } cases[] = {
      {"GET", "/web/", 200, "text/html", "<!doctype html><title>user console</title>"},
      {"GET", "/web/device/camera", 200, "text/html", "<!doctype html><title>user console</title>"},
      {"GET", "/web/favicon.ico", 200, "text/html", "<!doctype html><title>user console</title>"},
      {"GET", "/web/js/app.8f3a.JS", 200, "text/javascript", "console.log(1)"},
      {"GET", "/web/logo.png", 200, "image/png", "PNG"},
      {"HEAD", "/web/logo.png", 200, "image/png", ""},
      {"GET", "/admin/", 200, "text/html", "<!doctype html><title>admin console</title>"},
      {"GET", "/admin/missing.css", 404, "text/plain; charset=utf-8", "Not Found\n"},
      {"GET", "/web/leak.css", 404, "text/plain; charset=utf-8", "Not Found\n"},
      {"GET", "/web/adm/index.html", 404, "text/plain; charset=utf-8", "Not Found\n"},
      // Encoded dot segments are decoded first, so the router sends them out of the console.
      {"GET", "/web/%2e%2e/secret.txt", 301, "text/html; charset=utf-8", "<a href=\"/secret.txt\">Moved Permanently</a>.\n\n"},
      {"GET", "/web/..%2fsecret.css", 301, "text/html; charset=utf-8", "<a href=\"/secret.css\">Moved Permanently</a>.\n\n"},
      {"POST", "/web/", 405, "text/plain; charset=utf-8", "read-only\n"},
      {"OPTIONS", "/web/x", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = s.Request(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    // An empty expected type skips the Content-Type check, used for the OPTIONS case.
    if (!c.type.empty()) {
      EXPECT_EQ(r.header.Get("Content-Type"), c.type);
    }
    EXPECT_EQ(r.body, c.body);
    // No reply may contain the text of the file placed outside the root.
    EXPECT_EQ(r.body.find("outside"), std::string::npos);
  }
  EXPECT_EQ(s.Request("OPTIONS", "/admin/").header.Get("Allow"), "OPTIONS, GET, HEAD");
  // The Allow header is the same for OPTIONS and for a refused POST.
  EXPECT_EQ(s.Request("POST", "/admin/").header.Get("Allow"), "OPTIONS, GET, HEAD");
  // A directory named like a file of a known kind is a server-side failure.
  // Its body names no path, only an error id; the log has the whole text under that id.
  Reply d = s.Get("/web/dir.css");
  EXPECT_EQ(d.status, 500);
  std::smatch m;
  // The body must be exactly this text with an eight-hex-digit error id.
  ASSERT_TRUE(std::regex_match(d.body, m, std::regex("Internal Server Error \\(error ([0-9a-f]{8})\\)\n"))) << d.body;
  // Path("") is the service directory prefix, which must not appear in the client-facing body.
  EXPECT_EQ(d.body.find(s.Path("")), std::string::npos);
  const std::string id = m[1];
  // The log may be written after the reply, so this polls for up to ten seconds for both the id
  // and the "is a directory" text.
  EXPECT_TRUE(support::Eventually([&] {
    const std::string logs = s.AllLogs();
    const size_t at = logs.find(id);
    return at != std::string::npos && logs.find("is a directory") != std::string::npos;
  }, std::chrono::seconds(10))) << "no log record of error " << id;
  // Unclean paths are redirected by the router before the console sees them.
  Reply red = s.Get("/web/a/../../etc/passwd");
  EXPECT_EQ(red.status, 301);
  // The router resolves "/web/a/../.." to the root, so the redirect goes to /etc/passwd, outside
  // the console, before any file lookup.
  EXPECT_EQ(red.header.Get("Location"), "/etc/passwd");
  // /web without a trailing slash is redirected as well.
  EXPECT_EQ(s.Get("/web").status, 301);
}

}  // namespace

TEST(Frame, ConsolePagesCarryThePolicyAndTheCacheRules) {
  Service::Options o;
  o.extra_yaml = "map:\n  tiles:\n    url: \"https://{s}.tile.example/{z}/{x}/{y}.png\"\n";
  Service s(o);
  fs::create_directories(s.Path("web/assets"));
  std::ofstream(s.Path("web/assets/index-BxYz12ab.js")) << "console.log(1)";
  struct Case {
    std::string target, cache;
  } cases[] = {
      {"/web/", "no-cache"},
      {"/admin/", "no-cache"},
      {"/web/devices/list", "no-cache"},  // a front-end route: the index page
      {"/web/assets/index-BxYz12ab.js", "public, max-age=31536000, immutable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = s.Get(c.target);
    EXPECT_EQ(r.status, 200);
    const std::string csp = r.header.Get("Content-Security-Policy");
    // Every reply, the index page, a front-end route and a hashed asset alike, must carry each of
    // these directives.
    for (const char* part : {"script-src 'self';", "frame-ancestors 'none'", "connect-src 'self';",
                             "img-src 'self' data: blob: http://127.0.0.1:9 https://*.tile.example;",
                             "media-src 'self' blob: http://127.0.0.1:9;"}) {
      EXPECT_NE(csp.find(part), std::string::npos) << part << " not in " << csp;
    }
    // The first 'unsafe-inline' must be the one just before "; img-src", so it appears only in the
    // directive that precedes img-src and not in script-src.
    EXPECT_EQ(csp.find("'unsafe-inline'; img-src"), csp.find("'unsafe-inline'"));  // inline styles only
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header.Get("Referrer-Policy"), "same-origin");
    // Pages are sent with no-cache so they are revalidated, while the hashed asset gets a
    // year-long immutable rule.
    EXPECT_EQ(r.header.Get("Cache-Control"), c.cache);
  }
}

TEST(Frame, PortOutOfRangeStopsBeforeServing) {
  // Each of the three values is outside 0..65535.
  for (const char* port : {"65616", "65536", "-1"}) {
    SCOPED_TRACE(port);
    Service::Options o;
    o.overrides["port"] = port;
    o.start = false;
    Service s(o);
    e2e::RunResult r = e2e::RunBinary({"-conf", s.ConfigPath()}, s.Dir());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(std::string("port ") + port + " out of range (0..65535)"), std::string::npos) << r.err;
    // The failure comes before serving: the start-up line "ranvel: port=" is never printed.
    EXPECT_EQ(r.out.find("ranvel: port="), std::string::npos) << r.out;
  }
}

TEST(Frame, EmptyConsoleRootLeavesTheConsoleUnmounted) {
  Service::Options o;
  o.start = false;
  Service s(o);
  // Rewrite the console roots of the configuration: the user console's becomes empty.
  std::string cfg;
  {
    std::ifstream in(s.ConfigPath());
    cfg.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The harness writes users_path as the service directory's web folder; the assert makes the
  // replacement fail loudly if that text is missing.
  const std::string users = "users_path: " + s.Dir() + "/web";
  ASSERT_NE(cfg.find(users), std::string::npos) << cfg;
  cfg.replace(cfg.find(users), users.size(), "users_path: \"\"");
  std::ofstream(s.ConfigPath()) << cfg;
  // Files in the working directory must not become reachable through the empty root.
  std::ofstream(s.Path("index.html")) << "working directory";
  std::ofstream(s.Path("app.js")) << "working directory";
  s.Start();

  for (const char* target : {"/web/", "/web/app.js", "/web/index.html", "/web/device/camera"}) {
    SCOPED_TRACE(target);
    Reply r = s.Get(target);
    EXPECT_EQ(r.status, 404);
    // The router's generic 404 body, not the console's "Not Found\n", shows no console handler is
    // mounted under /web/.
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  EXPECT_EQ(s.Get("/admin/").status, 200);  // the other console is unaffected
  // The unmounted console is reported both on standard error and in the log.
  EXPECT_NE(s.Stderr().find("/web/ not served: gui.users_path is empty"), std::string::npos) << s.Stderr();
  EXPECT_NE(s.AllLogs().find("gui.users_path is empty"), std::string::npos);
}

// The six list endpoints take a rejected page as page 1 and clamp a rejected limit into
// 1..100: the reply is the one for the bounded arguments, never a database error.
TEST(Frame, ListBoundsOnEveryListEndpoint) {
  Service s;
  constexpr int kRows = 105;
  std::string device, resource, sensor, download, queue, vidcam;
  for (int i = 1; i <= kRows; ++i) {
    const std::string n = std::to_string(i);
    char ts[32];
    // Each row gets its own time of day, e.g. i = 61 gives "2024-01-01 01:01:00" and i = 105 gives
    // "01:45".
    std::snprintf(ts, sizeof ts, "2024-01-01 %02d:%02d:00", i / 60, i % 60);
    // Adds a comma before every row except the first, so each string becomes a valid VALUES list.
    auto sep = [&](std::string& v) { v += v.empty() ? "" : ","; };
    sep(device);
    // Device zorids start at 9001 and sensor ids at 8001, keeping the 105 rows of each table
    // distinct.
    device += "(" + std::to_string(9000 + i) + ", '{\"type\":\"station\",\"name\":\"s" + n + "\"}', 1000, '" + ts + "')";
    sep(resource);
    resource += "('r" + n + ".jpg', 77, 10, '标清图', " + std::to_string(1700000000 + i) + ", 0)";
    sep(sensor);
    sensor += "(" + std::to_string(8000 + i) + ", 'a" + n + "', 'air-sensor', '{}', " + n + ", '2020-01-01 00:00:00')";
    sep(download);
    download += "('d" + n + "', 0, '', 1, 0, '" + ts + "')";
    sep(queue);
    queue += "('q" + n + ".jpg', 'b', 'm" + n + "', 77, 1, '" + ts + "')";
    sep(vidcam);
    vidcam += "('v" + n + "', '10.1.0." + n + "', '" + ts + "')";
  }
  s.Db().Exec("INSERT INTO device (zorid, props, updated, created) VALUES " + device);
  s.Db().Exec("INSERT INTO resource (id, zorid, file_type, r_type_label, shoot_ts, status) VALUES " + resource);
  s.Db().Exec("INSERT INTO sensor (zorid, name, type, props, created, updated) VALUES " + sensor);
  s.Db().Exec("INSERT INTO download_log (id, zorid, filename, type, status, created) VALUES " + download);
  s.Db().Exec("INSERT INTO sync_resource_queue (id, biotope, meta_no, zorid, type, updated) VALUES " + queue);
  s.Db().Exec("INSERT INTO vidcamera (name, ip, created) VALUES " + vidcam);

  // One token serves all six endpoints; each URL already has a query, so the cases append with
  // "&".
  const std::string t = s.Login();
  const std::string endpoints[] = {
      "/api/ui/device?t=" + t + "&category=station", "/api/ui/ircam?t=" + t + "&category=camera&media=s",
      "/api/ui/sensor?t=" + t + "&type=air-sensor", "/api/ui/download?t=" + t, "/api/ui/dibble/sow?t=" + t,
      "/api/ui/vidcam?t=" + t};
  struct Case {
    // Each asked query must give exactly the same JSON as its bounded counterpart: page 0 or below
    // or non-numeric becomes 1, and limit 0 or below becomes 1, above 100 becomes 100, non-numeric
    // becomes 10.
    std::string asked, same_as;  // query arguments, and the bounded arguments they must act as
  } cases[] = {
      {"&page=0", "&page=1"},
      {"&page=-1", "&page=1&limit=10"},
      {"&page=0&limit=0", "&page=1&limit=1"},
      {"&limit=0", "&limit=1"},
      {"&limit=-5&page=2", "&limit=1&page=2"},
      {"&limit=101", "&limit=100"},
      {"&limit=10000000", "&limit=100"},
      {"&page=2&limit=10000000", "&page=2&limit=100"},
      {"&page=x&limit=y", "&page=1&limit=10"},
      // A page whose offset would not fit in 64 bits: no rows, not a database error.
      {"&page=9223372036854775807&limit=100", "&page=92233720368547758&limit=100"},
  };
  for (const std::string& e : endpoints) {
    const json::value base = s.Get(e).Json();
    ASSERT_EQ(base.at("code").as_int64(), 200) << e << "\n" << json::serialize(base);
    // All 105 inserted rows must be counted, so the filters in each endpoint URL match the rows
    // written above.
    ASSERT_EQ(base.at("data").at("total").as_int64(), kRows) << e;
    for (const Case& c : cases) {
      SCOPED_TRACE(e + c.asked);
      Reply asked = s.Get(e + c.asked);
      const json::value got = asked.Json(), want = s.Get(e + c.same_as).Json();
      EXPECT_EQ(got.at("code").as_int64(), 200);
      // The whole replies are compared, total and list included, so clamping must happen before
      // the query is run.
      EXPECT_EQ(got, want) << asked.body;
      EXPECT_EQ(got.at("data").at("total"), base.at("data").at("total"));
      EXPECT_LE(got.at("data").at("list").as_array().size(), 100u);
      // No SQL text may reach the client, which would show a database error leaking.
      EXPECT_EQ(asked.body.find("SQL"), std::string::npos) << asked.body;
    }
    // The clamped limit really gives 100 rows and page 1 really is the first page.
    EXPECT_EQ(s.Get(e + "&limit=101").Json().at("data").at("list").as_array().size(), 100u);
    // page=0 must return the same three rows as the default first page.
    EXPECT_EQ(s.Get(e + "&page=0&limit=3").Json().at("data").at("list"),
              s.Get(e + "&limit=3").Json().at("data").at("list"));
    // Page 92233720368547758 at 100 rows per page is far beyond 105 rows, so the list is empty.
    EXPECT_TRUE(s.Get(e + "&page=92233720368547758&limit=100").Json().at("data").at("list").as_array().empty());
  }
}

// A gzip copy beside a page, script, style sheet or SVG goes to clients that accept gzip, with
// Content-Encoding and Vary; everything else about the reply stays as for the plain file.
TEST(Frame, ConsoleFilesGzipCopies) {
  Service s;
  std::ofstream(s.Path("web/app.js")) << "plain js";
  std::ofstream(s.Path("web/app.js.gz")) << "gzip js";
  std::ofstream(s.Path("web/logo.png")) << "PNG";
  // PNG is not a kind sent compressed, so this copy must be ignored.
  std::ofstream(s.Path("web/logo.png.gz")) << "gzip png";  // not a kind that is sent compressed
  std::ofstream(s.Path("web/old.css")) << "new css";
  std::ofstream(s.Path("web/old.css.gz")) << "stale gzip css";
  const auto now = fs::last_write_time(s.Path("web/old.css"));
  // The gzip copy is one hour older than the plain file, so it is stale and the plain file must be
  // sent.
  fs::last_write_time(s.Path("web/old.css.gz"), now - std::chrono::hours(1));
  // A directory named like a gzip copy must not be used; the plain file is served instead.
  fs::create_directories(s.Path("web/dir.js.gz"));
  std::ofstream(s.Path("web/dir.js")) << "plain dir js";
  std::ofstream(s.Path("secret.gz")) << "outside";
  // A gzip copy that links outside the root is ignored like any outside link.
  fs::create_symlink(s.Path("secret.gz"), s.Path("web/leak.js.gz"));
  std::ofstream(s.Path("web/leak.js")) << "plain leak js";
  std::ofstream(s.Path("web/index.html.gz")) << "gzip index";  // the fallback page has one too
  // The index page's copy gets the same modification time as the page, so it counts as current and
  // the fallback route may use it.
  fs::last_write_time(s.Path("web/index.html.gz"), fs::last_write_time(s.Path("web/index.html")));

  struct Case {
    std::string method, target, accept;  // accept: "" sends no Accept-Encoding
    std::string body, type;
    bool gzip;
  } cases[] = {
      {"GET", "/web/app.js", "gzip", "gzip js", "text/javascript", true},
      {"GET", "/web/app.js", "deflate, gzip;q=0.5, br", "gzip js", "text/javascript", true},
      {"GET", "/web/app.js", "X-GZIP", "gzip js", "text/javascript", true},
      {"HEAD", "/web/app.js", "gzip", "", "text/javascript", true},
      {"GET", "/web/app.js", "", "plain js", "text/javascript", false},
      {"GET", "/web/app.js", "deflate, br", "plain js", "text/javascript", false},
      {"GET", "/web/app.js", "gzip;q=0", "plain js", "text/javascript", false},
      {"GET", "/web/app.js", "gzipped", "plain js", "text/javascript", false},
      {"GET", "/web/logo.png", "gzip", "PNG", "image/png", false},
      {"GET", "/web/old.css", "gzip", "new css", "text/css", false},
      {"GET", "/web/dir.js", "gzip", "plain dir js", "text/javascript", false},
      {"GET", "/web/leak.js", "gzip", "plain leak js", "text/javascript", false},
      {"GET", "/web/device/camera", "gzip", "gzip index", "text/html", true},
      {"GET", "/web/device/camera", "identity", "<!doctype html><title>user console</title>", "text/html", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " [" + c.accept + "]");
    http::Headers h;
    if (!c.accept.empty()) h.Add("Accept-Encoding", c.accept);
    Reply r = s.Request(c.method, c.target, "", h);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header.Get("Content-Type"), c.type);
    // Header Get returns an empty string for an absent header, so plain replies must send neither
    // Content-Encoding nor Vary.
    EXPECT_EQ(r.header.Get("Content-Encoding"), c.gzip ? "gzip" : "");
    EXPECT_EQ(r.header.Get("Vary"), c.gzip ? "Accept-Encoding" : "");
    // The index page (standing in for a front-end route) is revalidated; unhashed files get no rule.
    EXPECT_EQ(r.header.Get("Cache-Control"), c.target == "/web/device/camera" ? "no-cache" : "");
    // Neither validator is sent, whether the plain file or the gzip copy is served.
    EXPECT_FALSE(r.header.Has("ETag"));
    EXPECT_FALSE(r.header.Has("Last-Modified"));
  }
}

// Accounts and roles seen from outside: the real binary against MariaDB. The configured login
// is the admin that makes the first accounts; every request above its role answers 403 and
// changes nothing; sessions end on every instance.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "e2e/harness.h"
#include "sqlet/sqlet.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using e2e::Reply;
using e2e::Service;
using support::Eventually;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t Code(const Reply& r) { return r.Json().at("code").as_int64(); }
std::string Message(const Reply& r) { return std::string(r.Json().at("message").as_string()); }

// Creates or updates an account through the API as the admin with token t.
Reply SaveAccount(Service& s, const std::string& t, const std::string& form) {
  return s.PostForm("/api/ui/account", "t=" + t + "&" + form);
}

// Logs in; the reply's data, or null when it failed.
json::value LoginAs(Service& s, const std::string& user, const std::string& pass, const std::string& app = "web") {
  Reply r = s.PostForm("/api/login", "user=" + user + "&pass=" + pass + "&app=" + app);
  json::value v = r.Json();
  if (v.at("code").as_int64() != 200) return nullptr;
  return v.at("data");
}

std::string TokenOf(const json::value& data) { return std::string(data.at("token").as_string()); }

// The refusal of a request above its role.
void ExpectRoleRefusal(const Reply& r) {
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.body, "{\n    \"code\": 403,\n    \"data\": null,\n    \"message\": \"权限不足\"\n}\n");
}

int64_t Count(Service& s, const std::string& sql) { return s.Db().QueryRow(sql)->Int("n"); }

TEST(Accounts, ConfiguredLoginRepliesAsBeforePlusRole) {
  Service s;
  Reply r = s.PostForm("/api/login", "user=" + s.User() + "&pass=" + s.Pass() + "&app=web");
  ASSERT_EQ(r.status, 200);
  json::value v = r.Json();
  ASSERT_EQ(v.at("code").as_int64(), 200) << r.body;
  EXPECT_EQ(v.at("message"), "OK");
  const json::object& d = v.at("data").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : d) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "login", "token", "expire", "role"}));
  EXPECT_EQ(d.at("login"), json::value(s.User()));
  EXPECT_EQ(d.at("role"), "admin");
  // The Part's refusals are unchanged.
  Reply wrong = s.PostForm("/api/login", "user=" + s.User() + "&pass=wrong&app=web");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(wrong.body, "{\n    \"code\": 403,\n    \"data\": null,\n    \"message\": \"无效的用户名或密码\"\n}\n");
  EXPECT_EQ(Code(s.Get("/api/login?user=a&pass=b")), 405);
  EXPECT_EQ(Code(s.Get("/api/login")), 400);
  EXPECT_EQ(Code(s.PostForm("/api/login", "user=" + s.User() + "&pass=" + s.Pass())), -1);  // no app
  // No account may take the configured login's name.
  Reply taken = SaveAccount(s, TokenOf(v.at("data")), "login=" + s.User() + "&pass=long-enough-pass&role=viewer");
  EXPECT_EQ(Code(taken), 400);
  EXPECT_EQ(Message(taken).rfind("login:", 0), 0u) << taken.body;
}

TEST(Accounts, EachRoleDoesWhatItMayAndNothingMore) {
  // One binary: a change of role holds at once on the instance that made it and only within
  // the recheck on others (the two-instance case has a test of its own below).
  Service::Options one;
  one.twin = false;
  Service s(one);
  const int64_t now = NowMs();
  s.Db().Exec("INSERT INTO device (zorid, props, updated) VALUES (42, ?, ?)",
              {std::string(R"({"type":"camera","name":"old","habitat":"H1-C1-20240315","uploadChannel":"4g"})"), now});
  s.Db().Exec(
      "INSERT INTO resource (id, zorid, biotope, file_type, r_type_label, shoot_ts, hd_meta_no, video_meta_no, "
      "place_date, created) VALUES ('H1-C1-20240315-00001.JPG', 42, 'H1-C1-20240315', 10, '标清图', 1714523400, "
      "'M1', 'V1', '20240315', 1714524000)");
  const std::string admin = s.Login("admin");

  // The admin makes a viewer and a ranger.
  for (const char* form : {"login=vera&name=Vera&role=viewer&pass=viewer-pass-1",
                           "login=rolf&name=Rolf&role=ranger&pass=ranger-pass-1"}) {
    Reply r = SaveAccount(s, admin, form);
    ASSERT_EQ(Code(r), 200) << r.body;
  }
  EXPECT_EQ(Count(s, "SELECT COUNT(*) AS n FROM account WHERE pass_hash LIKE '$argon2id$%'"), 2);
  EXPECT_EQ(Count(s, "SELECT COUNT(*) AS n FROM account WHERE pass_hash LIKE '%-pass-1%'"), 0);

  json::value vd = LoginAs(s, "vera", "viewer-pass-1");
  json::value rd = LoginAs(s, "rolf", "ranger-pass-1");
  ASSERT_FALSE(vd.is_null());
  ASSERT_FALSE(rd.is_null());
  EXPECT_EQ(vd.at("role"), "viewer");
  EXPECT_EQ(vd.at("name"), "Vera");
  EXPECT_EQ(rd.at("role"), "ranger");
  const std::string viewer = TokenOf(vd), ranger = TokenOf(rd);

  // Reads are for everybody.
  for (const std::string& t : {viewer, ranger, admin}) {
    EXPECT_EQ(Code(s.Get("/api/ui/device?category=camera&t=" + t)), 200);
    EXPECT_EQ(Code(s.Get("/api/ui/menu?app=web&t=" + t)), 200);
  }

  // Device edit.
  auto device_name = [&] {
    return s.Db().QueryRow("SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.name')) AS n FROM device WHERE zorid=42")->Str("n");
  };
  ExpectRoleRefusal(s.PostForm("/api/ui/device", "t=" + viewer + "&category=camera&zorid=42&name=viewer"));
  EXPECT_EQ(device_name(), "old");
  EXPECT_EQ(Code(s.PostForm("/api/ui/device", "t=" + ranger + "&category=camera&zorid=42&name=ranger")), 200);
  EXPECT_EQ(device_name(), "ranger");

  // On-demand request.
  auto orders = [&] { return Count(s, "SELECT COUNT(*) AS n FROM sync_resource_queue"); };
  const std::string order = "id=H1-C1-20240315-00001.JPG&type=1";
  ExpectRoleRefusal(s.PostForm("/api/ui/dibble/sow", "t=" + viewer + "&" + order));
  EXPECT_EQ(orders(), 0);
  Reply asked = s.PostForm("/api/ui/dibble/sow", "t=" + ranger + "&" + order);
  EXPECT_EQ(Code(asked), 200) << asked.body;
  EXPECT_EQ(orders(), 1);

  // Export request.
  auto downloads = [&] { return Count(s, "SELECT COUNT(*) AS n FROM download_log"); };
  ExpectRoleRefusal(s.Get("/api/ui/ircam?category=camera&export=1&zorid=42&t=" + viewer));
  EXPECT_EQ(downloads(), 0);
  EXPECT_EQ(Code(s.Get("/api/ui/ircam?category=camera&export=1&zorid=42&t=" + ranger)), 200);
  EXPECT_EQ(downloads(), 1);

  // Settings: admins only, reading included.
  ExpectRoleRefusal(s.PostForm("/api/ui/settings/openapi", "t=" + ranger + "&type=1"));
  ExpectRoleRefusal(s.Get("/api/ui/settings/openapi?t=" + ranger));
  EXPECT_FALSE(fs::exists(s.Path("openapi.yaml")));
  EXPECT_EQ(Code(s.PostForm("/api/ui/settings/openapi", "t=" + admin + "&type=1")), 200);
  EXPECT_TRUE(fs::exists(s.Path("openapi.yaml")));

  // The admin console's menu and the account list.
  for (const std::string& t : {viewer, ranger}) {
    ExpectRoleRefusal(s.Get("/api/ui/menu?app=admin&t=" + t));
    ExpectRoleRefusal(s.Get("/api/ui/account?t=" + t));
    ExpectRoleRefusal(SaveAccount(s, t, "login=vera&role=admin"));
  }
  EXPECT_EQ(Code(s.Get("/api/ui/menu?app=admin&t=" + admin)), 200);
  EXPECT_EQ(Count(s, "SELECT COUNT(*) AS n FROM account WHERE role = 'admin'"), 0);
  Reply list = s.Get("/api/ui/account?t=" + admin);
  ASSERT_EQ(Code(list), 200) << list.body;
  const json::value data = list.Json().at("data");
  EXPECT_EQ(data.at("total"), 2);
  EXPECT_EQ(list.body.find("argon2"), std::string::npos);
  const json::object& first = data.at("list").at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : first) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"login", "name", "role", "disabled", "created", "last_login"}));
  EXPECT_EQ(first.at("login"), "vera");
  EXPECT_EQ(first.at("disabled"), 0);
  EXPECT_EQ(first.at("last_login").as_string().size(), 19u);  // logged in above: local time text

  // A role given up takes effect on the session that has it at once on this instance.
  ASSERT_EQ(Code(SaveAccount(s, admin, "login=rolf&role=viewer")), 200);
  ExpectRoleRefusal(s.PostForm("/api/ui/device", "t=" + ranger + "&category=camera&zorid=42&name=again"));
  EXPECT_EQ(device_name(), "ranger");

  // One audit row per change, with who, what and on what; refusals changed nothing.
  auto rows = [&](const std::string& login, const std::string& action, const std::string& target) {
    return s.Db()
        .QueryRow("SELECT COUNT(*) AS n FROM audit WHERE login = ? AND action = ? AND target = ?",
                  {login, action, target})
        ->Int("n");
  };
  EXPECT_EQ(rows("rolf", "device_edit", "42"), 1);
  EXPECT_EQ(rows("rolf", "ondemand_request", "H1-C1-20240315-00001.JPG"), 1);
  EXPECT_EQ(rows("rolf", "export_request", "42"), 1);
  EXPECT_EQ(rows(s.User(), "settings_openapi", "/api/ui/settings/openapi"), 1);
  EXPECT_EQ(rows(s.User(), "account_create", "vera"), 1);
  EXPECT_EQ(rows(s.User(), "account_create", "rolf"), 1);
  EXPECT_EQ(rows(s.User(), "account_update", "rolf"), 1);
  EXPECT_EQ(rows("vera", "login", "vera"), 1);
  EXPECT_EQ(Count(s, "SELECT COUNT(*) AS n FROM audit WHERE login = 'vera' AND action <> 'login'"), 0);
  auto detail = s.Db().QueryRow("SELECT detail, role FROM audit WHERE action = 'device_edit'");
  EXPECT_EQ(json::parse(detail->Str("detail")).at("name"), "ranger");
  EXPECT_EQ(detail->Str("role"), "ranger");
  EXPECT_EQ(Count(s, "SELECT COUNT(*) AS n FROM audit WHERE detail LIKE '%-pass-1%' OR detail LIKE '%\"t\"%' "
                    "OR detail LIKE '%\"pass\"%'"),
            0);
  EXPECT_EQ(Count(s, "SELECT COUNT(*) AS n FROM audit WHERE action = 'account_create' AND "
                    "JSON_EXTRACT(detail, '$.pass_changed') = true"),
            2);
  // The list, filtered, newest first; admins only.
  Reply audit = s.Get("/api/ui/audit?login=rolf&action=device_edit&t=" + admin);
  ASSERT_EQ(Code(audit), 200) << audit.body;
  EXPECT_EQ(audit.Json().at("data").at("total"), 1);
  const json::value audit_data = audit.Json().at("data");
  const json::object& item = audit_data.at("list").at(0).as_object();
  EXPECT_EQ(item.at("target"), "42");
  EXPECT_EQ(item.at("at").as_string().size(), 19u);
  Reply creations = s.Get("/api/ui/audit?action=account_create&t=" + admin);
  EXPECT_EQ(creations.Json().at("data").at("total"), 2);
  EXPECT_EQ(creations.Json().at("data").at("list").at(0).at("target"), "rolf");
  EXPECT_EQ(Code(s.Get("/api/ui/audit?from=yesterday&t=" + admin)), 400);
  ExpectRoleRefusal(s.Get("/api/ui/audit?t=" + viewer));
}

TEST(Accounts, FieldsAtFaultAndTheSameReplyForEveryFailedLogin) {
  Service s;
  const std::string admin = s.Login("admin");
  struct Case {
    std::string form;
    std::string field;
  };
  const Case cases[] = {
      {"login=&pass=long-enough-pass", "login"},
      {"login=a%20b&pass=long-enough-pass", "login"},
      {"login=" + std::string(65, 'x') + "&pass=long-enough-pass", "login"},
      {"login=kim&pass=short", "pass"},
      {"login=kimberley12&pass=kimberley12", "pass"},
      {"login=kim&role=root&pass=long-enough-pass", "role"},
      {"login=kim&disabled=2&pass=long-enough-pass", "disabled"},
      {"login=kim&name=" + std::string(65, 'n') + "&pass=long-enough-pass", "name"},
      {"login=kim&role=viewer", "pass"},  // a new account needs a password
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    Reply r = SaveAccount(s, admin, c.form);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Code(r), 400) << r.body;
    EXPECT_EQ(Message(r).rfind(c.field + ":", 0), 0u) << r.body;
  }
  EXPECT_EQ(Count(s, "SELECT COUNT(*) AS n FROM account"), 0);

  ASSERT_EQ(Code(SaveAccount(s, admin, "login=kim&pass=long-enough-pass&role=ranger")), 200);
  ASSERT_FALSE(LoginAs(s, "kim", "long-enough-pass").is_null());
  ASSERT_EQ(Code(SaveAccount(s, admin, "login=kim&disabled=1")), 200);
  // Unknown login, disabled account, wrong password: one reply.
  const std::string refused = "{\n    \"code\": 403,\n    \"data\": null,\n    \"message\": \"无效的用户名或密码\"\n}\n";
  for (const char* form : {"user=nobody&pass=long-enough-pass", "user=kim&pass=long-enough-pass",
                           "user=kim&pass=wrong-pass-here"}) {
    SCOPED_TRACE(form);
    Reply r = s.PostForm("/api/login", std::string(form) + "&app=web");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, refused);
  }
  // Enabled again, with a new password set by the admin.
  ASSERT_EQ(Code(SaveAccount(s, admin, "login=kim&disabled=0&pass=another-long-pass")), 200);
  EXPECT_TRUE(LoginAs(s, "kim", "long-enough-pass").is_null());
  EXPECT_FALSE(LoginAs(s, "kim", "another-long-pass").is_null());
  // Nothing in the logs gives a password away.
  const std::string logs = s.AllLogs();
  for (const char* secret : {"long-enough-pass", "another-long-pass", "wrong-pass-here"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

// A session ended on one instance: at once there, within the recheck period on another that
// had it cached. A password change ends the account's other sessions the same way.
TEST(Accounts, LogoutAndPasswordChangeReachEveryInstance) {
  Service::Options oa;
  oa.twin = false;
  Service a(oa);
  Service::Options ob;
  ob.peer = &a;
  Service b(ob);
  const std::string admin = a.Login("admin");
  ASSERT_EQ(Code(SaveAccount(a, admin, "login=lena&pass=lena-pass-one&role=ranger")), 200);
  auto menu = [](Service& s, const std::string& t) { return s.Get("/api/ui/menu?app=web&t=" + t).status; };

  const std::string t1 = TokenOf(LoginAs(a, "lena", "lena-pass-one"));
  ASSERT_EQ(menu(b, t1), 200);  // b has it cached now
  Reply out = a.PostForm("/api/logout", "t=" + t1);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\n    \"code\": 200,\n    \"data\": null,\n    \"message\": \"OK\"\n}\n");
  EXPECT_EQ(menu(a, t1), 401);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return menu(b, t1) == 401; }, std::chrono::seconds(35)));
  EXPECT_LE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(31));
  EXPECT_EQ(Code(a.Get("/api/logout?t=" + admin)), 405);

  // Password change on b; a's cached token of the same account ends, b's own goes on.
  const std::string on_a = TokenOf(LoginAs(a, "lena", "lena-pass-one"));
  const std::string on_b = TokenOf(LoginAs(b, "lena", "lena-pass-one"));
  ASSERT_EQ(menu(a, on_a), 200);
  Reply wrong = b.PostForm("/api/ui/password", "t=" + on_b + "&old=not-the-pass&new=lena-pass-two");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(Code(wrong), 403);
  EXPECT_EQ(Message(wrong), "原密码错误");
  Reply changed = b.PostForm("/api/ui/password", "t=" + on_b + "&old=lena-pass-one&new=lena-pass-two");
  ASSERT_EQ(Code(changed), 200) << changed.body;
  EXPECT_TRUE(Eventually([&] { return menu(a, on_a) == 401; }, std::chrono::seconds(35)));
  EXPECT_EQ(menu(b, on_b), 200);
  EXPECT_TRUE(LoginAs(a, "lena", "lena-pass-one").is_null());
  EXPECT_FALSE(LoginAs(a, "lena", "lena-pass-two").is_null());
  // The configured login has no password here to change.
  ExpectRoleRefusal(a.PostForm("/api/ui/password", "t=" + admin + "&old=" + a.Pass() + "&new=whatever-long"));
}

TEST(Accounts, TenWrongPasswordsLockThePairNotTheOthers) {
  Service s;
  const std::string admin = s.Login("admin");
  for (const char* form : {"login=kim&pass=kim-pass-good&role=ranger", "login=ida&pass=ida-pass-good"}) {
    ASSERT_EQ(Code(SaveAccount(s, admin, form)), 200);
  }
  for (int i = 0; i < 10; ++i) {
    Reply r = s.PostForm("/api/login", "user=kim&pass=wrong-" + std::to_string(i) + "&app=web");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Code(r), 403);
  }
  Reply locked = s.PostForm("/api/login", "user=kim&pass=kim-pass-good&app=web");
  EXPECT_EQ(locked.status, 429);
  ASSERT_EQ(Code(locked), 429) << locked.body;
  EXPECT_EQ(Message(locked), "尝试次数过多，请稍后再试");
  const int64_t wait = locked.Json().at("data").as_int64();
  EXPECT_GT(wait, 880);
  EXPECT_LE(wait, 900);
  EXPECT_EQ(locked.header.Get("Retry-After"), std::to_string(wait));
  // Another login name from the same address still logs in; so does the same name from
  // another client behind the (trusted, loopback) proxy.
  EXPECT_FALSE(LoginAs(s, "ida", "ida-pass-good").is_null());
  http::Headers via;
  via.Add("Content-Type", "application/x-www-form-urlencoded");
  via.Add("X-Forwarded-For", "203.0.113.5");
  Reply other = s.Request("POST", "/api/login", "user=kim&pass=kim-pass-good&app=web", via);
  EXPECT_EQ(Code(other), 200) << other.body;
  // Every failure and the refusal are logged with name and address, never the password.
  const std::string logs = s.AllLogs();
  EXPECT_NE(logs.find("login refused: kim"), std::string::npos);
  EXPECT_NE(logs.find("login failed: kim"), std::string::npos);
  EXPECT_EQ(logs.find("wrong-3"), std::string::npos);
  EXPECT_EQ(logs.find("kim-pass-good"), std::string::npos);
  EXPECT_EQ(Count(s, "SELECT COUNT(*) AS n FROM audit WHERE login='kim' AND action='login_failed'"), 10);
  EXPECT_EQ(Count(s, "SELECT COUNT(*) AS n FROM audit WHERE login='kim' AND action='login_refused'"), 1);
}

// A change authenticated by the cookie must come from the service's own pages or a listed
// origin; a token given explicitly is not subject to it. Listed origins narrow CORS.
TEST(Accounts, CookieChangesNeedTheServicesOwnOrigin) {
  Service::Options o;
  o.extra_yaml = "http:\n  cors: true\n  cors_origins:\n    - https://console.example.org\n";
  o.twin = false;  // the service's own origin is the address of the one binary that answers
  Service s(o);
  s.Db().Exec("INSERT INTO device (zorid, props, updated) VALUES (42, '{\"type\":\"camera\",\"name\":\"old\"}', 0)");
  const std::string t = s.Login("web");
  const std::string own = "http://127.0.0.1:" + std::to_string(s.Port());
  auto name = [&] {
    return s.Db().QueryRow("SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.name')) AS n FROM device WHERE zorid=42")->Str("n");
  };
  struct Case {
    const char* what;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::string edit = "/api/ui/device?category=camera&zorid=42&name=";
  const Case cases[] = {
      {"cookie from another site", edit + "a", {{"Cookie", "t=" + t}, {"Origin", "https://elsewhere.example"}}, 403},
      {"cookie without origin or referer", edit + "b", {{"Cookie", "t=" + t}}, 403},
      {"cookie from a look-alike", edit + "c", {{"Cookie", "t=" + t}, {"Origin", own + ".evil.example"}}, 403},
      {"cookie from the service's own page", edit + "d", {{"Cookie", "t=" + t}, {"Origin", own}}, 200},
      {"cookie with the own page as referer", edit + "e", {{"Cookie", "t=" + t}, {"Referer", own + "/web/"}}, 200},
      {"cookie from a listed origin", edit + "f", {{"Cookie", "t=" + t}, {"Origin", "https://console.example.org"}},
       200},
      {"token in the query", edit + "g&t=" + t, {{"Origin", "https://elsewhere.example"}}, 200},
      {"Bearer header", edit + "h", {{"Authorization", "Bearer " + t}, {"Origin", "https://elsewhere.example"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = name();
    http::Headers h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    Reply r = s.Request("POST", c.target, "", h);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
    if (c.status == 403) {
      EXPECT_EQ(Code(r), 403);
      EXPECT_EQ(name(), before);
    } else {
      EXPECT_EQ(Code(r), 200) << r.body;
      EXPECT_EQ(name(), c.target.substr(edit.size(), 1));
    }
  }
  // Reads with the cookie are not changes.
  http::Headers read;
  read.Add("Cookie", "t=" + t);
  read.Add("Origin", "https://elsewhere.example");
  EXPECT_EQ(s.Request("GET", "/api/ui/device?category=camera", "", read).status, 200);
  // A Bearer header counts as a given `t` for the menu's missing-argument check.
  http::Headers bearer;
  bearer.Add("Authorization", "Bearer " + t);
  EXPECT_EQ(Code(s.Request("GET", "/api/ui/menu?app=web", "", bearer)), 200);
  EXPECT_EQ(Code(s.Get("/api/ui/menu?app=web")), 400);

  // CORS names a listed origin only, login included.
  for (const auto& [origin, allowed] : std::vector<std::pair<std::string, std::string>>{
           {"https://console.example.org", "https://console.example.org"}, {"https://elsewhere.example", ""}}) {
    http::Headers h;
    h.Add("Content-Type", "application/x-www-form-urlencoded");
    h.Add("Origin", origin);
    Reply r = s.Request("POST", "/api/login", "user=" + s.User() + "&pass=" + s.Pass() + "&app=web", h);
    EXPECT_EQ(r.header.GetAll("Access-Control-Allow-Origin"),
              allowed.empty() ? std::vector<std::string>{} : std::vector<std::string>{allowed});
    // With http.cors, /api/resource answers one set of CORS headers: credentials only for a
    // listed origin, never beside "*".
    http::Headers file;
    file.Add("Origin", origin);
    Reply f = s.Request("GET", "/api/resource?id=nothing&t=" + t, "", file);
    EXPECT_EQ(f.header.GetAll("Access-Control-Allow-Origin"),
              allowed.empty() ? std::vector<std::string>{} : std::vector<std::string>{allowed});
    EXPECT_EQ(f.header.GetAll("Access-Control-Allow-Credentials"),
              allowed.empty() ? std::vector<std::string>{} : std::vector<std::string>{"true"});
    EXPECT_EQ(f.header.GetAll("Access-Control-Allow-Methods").size(), 1u);
  }
}

}  // namespace

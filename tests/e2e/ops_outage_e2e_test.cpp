// /api/health through a database outage: a MariaDB of the test's own (never the shared one) is
// stopped under the running binary and started again.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>
#include <thread>

#include "e2e/harness.h"
#include "fault/mariadb_instance.h"

namespace {

using e2e::Reply;
using e2e::Service;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Asks /api/health until it answers want (or deadline passes); returns the last reply. Each
// request must itself come back within a few seconds, outage or not.
Reply HealthUntil(Service& s, int want, Clock::duration deadline) {
  const auto end = Clock::now() + deadline;
  Reply r;
  for (;;) {
    const auto asked = Clock::now();
    r = s.Get("/api/health");
    EXPECT_LT(Clock::now() - asked, seconds(10)) << "health request hung";
    if (r.status == want || Clock::now() > end) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

TEST(OpsOutage, HealthTurnsDegradedWhileTheDatabaseIsDownAndBack) {
  fault::MariaDbInstance db;
  db.ExportEnvironment();
  Service s;
  Reply up = HealthUntil(s, 200, seconds(10));
  ASSERT_EQ(up.status, 200) << up.body;

  db.Stop();
  // The probe result lives 5 s; the next probe fails at once on a refused connection.
  Reply down = HealthUntil(s, 503, seconds(15));
  ASSERT_EQ(down.status, 503) << down.body;
  auto v = down.Json();
  EXPECT_EQ(v.at("status").as_string(), "degraded");
  EXPECT_EQ(v.at("db").as_string(), "down");
  EXPECT_EQ(v.at("failing").as_array().at(0).as_string(), "db");
  EXPECT_TRUE(v.at("queues").at("openapi_pending").is_null());
  EXPECT_EQ(v.at("queues").at("meta_files").as_int64(), 0);  // the directories are still counted
  std::cout << "[ health   ] during the outage: " << down.body;

  Reply metrics = s.Get("/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("\nranvel_db_up 0\n"), std::string::npos) << metrics.body;

  db.Start();
  Reply again = HealthUntil(s, 200, seconds(15));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.Json().at("db").as_string(), "ok");
}

// During an outage, what callers get back names no host, user, driver or path: an unexpected
// failure answers code -1 with an error id, and the log holds the text under that id.
TEST(OpsOutage, RepliesDuringAnOutageCarryAnErrorIdAndNoInternals) {
  fault::MariaDbInstance db;
  db.ExportEnvironment();
  Service s;
  const std::string t = s.Login("web");
  db.Stop();
  struct Case {
    const char* what;
    std::string method, target, body;
    http::Headers headers;
  };
  http::Headers cookie;
  cookie.Add("Cookie", "t=0123456789abcdef0123456789abcdef");
  const std::vector<Case> cases = {
      {"an unknown token, not logged in", "GET", "/api/ui/device?category=camera&t=0123456789abcdef0123456789abcdef", "", {}},
      {"the menu with an unknown cookie token", "GET", "/api/ui/menu?app=web", "", cookie},
      {"a login", "POST", "/api/login", "user=" + s.User() + "&pass=" + s.Pass() + "&app=web", {}},
      {"a logged-in list", "GET", "/api/ui/download?t=" + t, "", {}},
      {"a logged-in edit", "POST", "/api/ui/device?t=" + t, "category=camera&zorid=1&name=x", {}},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::Headers h = c.headers;
    if (!c.body.empty()) h.Add("Content-Type", "application/x-www-form-urlencoded");
    Reply r = s.Request(c.method, c.target, c.body, h);
    for (const std::string& internal : {db.Host(), db.User() + "@", std::string("MariaDB"), std::string("MySQL"),
                                        std::string("Can't connect"), std::string("Lost connection"), s.Dir()}) {
      EXPECT_EQ(r.body.find(internal), std::string::npos) << internal << " in " << r.body;
    }
    auto v = r.Json();
    if (v.at("code").as_int64() == -1) {
      const std::string id(v.at("data").as_string());
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << r.body;
      EXPECT_EQ(v.at("message").as_string(), "internal server error");
      ids.push_back(id);
    }
  }
  ASSERT_FALSE(ids.empty());
  const auto end = Clock::now() + seconds(10);
  bool logged = false;
  while (!logged && Clock::now() < end) {
    const std::string logs = s.AllLogs();
    logged = true;
    for (const std::string& id : ids) logged = logged && logs.find(id) != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(logged) << "an error id has no log record";
  db.Start();
}

}  // namespace

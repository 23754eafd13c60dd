// /api/health through a database outage: a MariaDB of the test's own (never the shared one) is
// stopped under the running binary and started again.
#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace

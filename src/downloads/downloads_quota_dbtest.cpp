// The export quota against a scratch database: identical requests, the per-login limit, and
// requests of one login racing each other.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "downloads/downloads.h"
#include "ruta/error.h"
#include "sqlet/sqlet.h"
#include "support/svcdb.h"

namespace downloads {
namespace {

class QuotaDb : public ::testing::Test {
 protected:
  // The scratch database is created once for the suite and shared by every test in it, while SetUp
  // empties download_log, download_owner and download_quota before each test, so each test starts
  // with no rows, no owners and no quota counters.
  static void SetUpTestSuite() { db_ = new svcdb::ServiceDb("downloads_quota"); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    for (const char* t : {"download_log", "download_owner", "download_quota"}) Db().Exec(std::string("DELETE FROM ") + t);
  }
  static sqlet::Pool& Db() { return db_->Pool(); }
  // Expects a query that returns one row with an integer column named n, as each count(*) AS n
  // below does.
  static int64_t Count(const std::string& sql) { return Db().QueryRow(sql)->Int("n"); }
  static svcdb::ServiceDb* db_;
};

svcdb::ServiceDb* QuotaDb::db_ = nullptr;

// The steps run in order with a quota of 3. Ranger reaches three waiting rows (camera 7, sensor 7,
// camera 0 with IMEI-1), so camera 8 is refused. Sensor 7 still returns its waiting row, because
// the identical check runs before the count. Warden starts again at zero.
TEST_F(QuotaDb, OneLoginKeepsAtMostItsQuotaWaitingAndItsSameRequestOnce) {
  using O = RequestOutcome;
  struct Step {
    const char* what;
    std::string login;
    DownloadType type;
    int64_t zorid;
    std::string imei;
    O want;
    int64_t rows_after;  // download_log rows
  };
  const DownloadType cam = DownloadType::kCamera, sen = DownloadType::kSensor;
  const std::vector<Step> steps = {
      {"first", "ranger", cam, 7, "", O::kQueued, 1},
      {"the same again", "ranger", cam, 7, "", O::kAlreadyPending, 1},
      {"another kind, same device", "ranger", sen, 7, "", O::kQueued, 2},
      {"another filter", "ranger", cam, 0, "IMEI-1", O::kQueued, 3},
      {"a fourth while three wait", "ranger", cam, 8, "", O::kOverQuota, 3},
      {"the same as a waiting one, at the quota", "ranger", sen, 7, "", O::kAlreadyPending, 3},
      {"another login has its own quota", "warden", cam, 8, "", O::kQueued, 4},
      {"the other login's same request", "warden", cam, 7, "", O::kQueued, 5},
  };
  // The id each step received, keyed by its description, so that the ids returned for identical
  // requests can be compared afterwards.
  std::map<std::string, std::string> first_id;  // by what
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    Requested r = RequestDownloadFor(Db(), s.login, 3, s.type, s.zorid, s.imei);
    EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(s.want));
    EXPECT_EQ(Count("SELECT count(*) AS n FROM download_log"), s.rows_after);
    // A new row and an identical pending row both give an id; only a request over the quota gives
    // none.
    EXPECT_EQ(r.id.empty(), s.want == O::kOverQuota);
    first_id[s.what] = r.id;
  }
  EXPECT_EQ(first_id["the same again"], first_id["first"]);
  EXPECT_EQ(first_id["the same as a waiting one, at the quota"], first_id["another kind, same device"]);
  // Every row keeps who asked.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM download_owner o JOIN download_log d ON d.id=o.id WHERE o.login='ranger'"), 3);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM download_owner WHERE login='warden'"), 2);

  // Packing still counts; a packed (or failed) package does not.
  Db().Exec("UPDATE download_log SET status=1 WHERE id=?", {first_id["first"]});
  // Status 1 is kPacking, which still counts, so ranger still has three pending requests.
  EXPECT_EQ(static_cast<int>(RequestDownloadFor(Db(), "ranger", 3, cam, 9, "").outcome), static_cast<int>(O::kOverQuota));
  // Status 2 is kPacked, which is neither counted nor matched as identical. The camera 7 request
  // therefore queues a new row, with pending 2 (sensor 7 and the IMEI-1 request).
  Db().Exec("UPDATE download_log SET status=2 WHERE id=?", {first_id["first"]});
  Requested again = RequestDownloadFor(Db(), "ranger", 3, cam, 7, "");  // the packed one's request
  EXPECT_EQ(static_cast<int>(again.outcome), static_cast<int>(O::kQueued));
  EXPECT_NE(again.id, first_id["first"]);
  EXPECT_EQ(again.pending, 2);
  // Status 4 is kFailed, which leaves ranger with two pending requests, so camera 9 passes.
  Db().Exec("UPDATE download_log SET status=4 WHERE id=?", {again.id});
  EXPECT_EQ(static_cast<int>(RequestDownloadFor(Db(), "ranger", 3, cam, 9, "").outcome), static_cast<int>(O::kQueued));
}

// Eight threads of one login ask at the same moment for different sensors, so only the quota
// decides. Exactly three must be queued and five refused, and no thread may see an exception: a
// conflict has to be rerun inside RequestDownloadFor.
TEST_F(QuotaDb, RequestsOfOneLoginAtTheSameMomentPassTheQuotaOnlyUpToIt) {
  constexpr int kThreads = 8;
  std::atomic<int> queued{0}, over{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      try {
        Requested r = RequestDownloadFor(Db(), "ranger", 3, DownloadType::kSensor, int64_t{100 + i});
        (r.outcome == RequestOutcome::kQueued ? queued : over)++;
      } catch (const std::exception&) {
        ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(queued.load(), 3);
  EXPECT_EQ(over.load(), kThreads - 3);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM download_log"), 3);
}

// With a limit of 5, the HTTP status and the code are both 429, the message holds the limit and
// the setting name, and data.limit is 5.
TEST(QuotaReply, Status429CodeAndTheLimitInTheMessage) {
  ruta::HttpReply r = OverQuotaReply(5);
  EXPECT_EQ(r.Code, 429);
  EXPECT_EQ(r.Status, 429);
  EXPECT_NE(r.Mesg.find("5"), std::string::npos);
  EXPECT_NE(r.Mesg.find("downloads.max_pending_per_user"), std::string::npos);
  EXPECT_EQ(r.Data.at("limit").as_int64(), 5);
}

}  // namespace
}  // namespace downloads

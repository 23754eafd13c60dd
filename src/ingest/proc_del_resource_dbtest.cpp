#include "ingest/proc_del_resource.h"

#include <gtest/gtest.h>

#include "ingest/ingest_test_util.h"
#include "service/config.h"
#include "service/media.h"
#include "support/svcdb.h"
#include "sys/file.h"

namespace {

using namespace ingest_testing;
using namespace std::chrono_literals;

constexpr int64_t kNow = 1714700000;
constexpr int64_t kHour = 3600;

class DelResourceDb : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = service::config;
    service::config.FserveDstPath = tree_.Path("dst").string();
    service::config.FserveCahcePath = tree_.Path("cache").string();
    service::config.DelResourceTs = 86400;
  }
  void TearDown() override { service::config = saved_; }

  // A row with its five files.
  void Add(const std::string& table, const std::string& id, int64_t created, int status = 0) {
    if (table == "resource") {
      db_.Pool().Exec("INSERT INTO resource (id,zorid,file_type,status,created) VALUES (?,42,10,?,?)",
                      {id, status, created});
    } else {
      db_.Pool().Exec("INSERT INTO ext_resource (id,imei,file_type,status,created) VALUES (?,'im',10,?,?)",
                      {id, status, created});
    }
    for (const fs::path& p : Files(id)) Put(p, "x");
  }
  std::vector<fs::path> Files(const std::string& id) {
    std::string hp = service::HashPath(sys::BaseName(id));
    std::vector<fs::path> files{tree_.Path("dst/" + hp)};
    for (const char* s : {"", "_200x0", "_800x0", "_800x600"}) files.push_back(tree_.Path("cache/" + hp + s));
    return files;
  }
  // How many of the five files are there.
  int Present(const std::string& id) {
    int n = 0;
    for (const fs::path& p : Files(id)) n += fs::exists(p);
    return n;
  }
  int64_t Status(const std::string& table, const std::string& id) {
    return db_.Pool().QueryRow("SELECT status FROM " + table + " WHERE id=?", {id})->Int("status");
  }

  svcdb::ServiceDb db_{"ingest_del"};
  ScratchTree tree_;
  service::Config saved_;
  sys::FakeClock clock_{sys::TimePoint(std::chrono::seconds(kNow))};
};

TEST_F(DelResourceDb, DeletesFilesOfExpiredRowsAndMarksThem) {
  struct Case {
    std::string table, id;
    int64_t age;
    int status;
    int want_files, want_status;
  } cases[] = {
      {"resource", "old.JPG", 25 * kHour, 0, 0, 1},
      {"resource", "young.JPG", 23 * kHour, 0, 5, 0},
      {"resource", "edge.JPG", 24 * kHour, 0, 5, 0},  // created == cut-off is not older
      {"resource", "done.JPG", 48 * kHour, 1, 5, 1},  // already marked: not looked at again
      {"ext_resource", "partner/dir/ext_old.JPG", 25 * kHour, 0, 0, 1},
      {"ext_resource", "ext_young.JPG", 23 * kHour, 0, 5, 0},
  };
  for (const auto& c : cases) Add(c.table, c.id, kNow - c.age, c.status);
  service::DelResourcePass(clock_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Present(c.id), c.want_files);
    EXPECT_EQ(Status(c.table, c.id), c.want_status);
  }
}

TEST_F(DelResourceDb, EachPassMovesOnToYoungerRows) {
  for (int i = 0; i < 105; ++i) Add("resource", "r" + std::to_string(i) + ".JPG", kNow - 30 * kHour - 105 + i);
  service::DelResourcePass(clock_);
  // The 100 oldest go first.
  EXPECT_EQ(Present("r99.JPG"), 0);
  EXPECT_EQ(Present("r100.JPG"), 5);
  EXPECT_EQ(db_.Pool().QueryRow("SELECT COUNT(*) AS n FROM resource WHERE status=0")->Int("n"), 5);
  service::DelResourcePass(clock_);
  EXPECT_EQ(Present("r104.JPG"), 0);
  EXPECT_EQ(db_.Pool().QueryRow("SELECT COUNT(*) AS n FROM resource WHERE status=0")->Int("n"), 0);
}

TEST_F(DelResourceDb, LoopRunsHourlyAndSurvivesAFailingPass) {
  Add("resource", "a.JPG", kNow - 23 * kHour);  // 25 h old at the third pass
  sys::FakeSleeper sleeper(&clock_);
  int passes = 0;
  service::DelResourceLoop(clock_, sleeper, [&] { return passes++ < 2; });
  EXPECT_EQ(Present("a.JPG"), 5);
  service::DelResourceLoop(clock_, sleeper, [&] { return passes++ < 4; });  // one more pass, two hours on
  EXPECT_EQ(Present("a.JPG"), 0);
  EXPECT_EQ(sleeper.Calls(), (std::vector<std::chrono::milliseconds>{1h, 1h, 1h}));

  db_.Pool().Exec("DROP TABLE ext_resource");
  EXPECT_THROW(service::DelResourcePass(clock_), std::exception);
  service::DelResourceLoop(clock_, sleeper, [&] { return passes++ < 6; });  // logged, and sleeps on
  EXPECT_EQ(sleeper.Calls().size(), 4u);
}

}  // namespace

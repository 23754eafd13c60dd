#include "ingest/proc_del_resource.h"

#include <gtest/gtest.h>

#include "base/media.h"
#include "ingest/ingest_test_util.h"
#include "support/svcdb.h"
#include "sys/file.h"

namespace {

using namespace ingest_testing;
using namespace std::chrono_literals;

constexpr int64_t kNow = 1714700000;
constexpr int64_t kHour = 3600;
// The digits 0-9 as a derived table (row generators without recursion limits).
const std::string kDigits =
    "(SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5 "
    "UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9)";

class DelResourceDb : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.dst_path = tree_.Path("dst").string();
    settings_.cache_path = tree_.Path("cache").string();
    settings_.del_resource_ts = 86400;
  }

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
    std::string hp = base::HashPath(sys::BaseName(id));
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
  ingest::IngestSettings settings_;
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
  sys::FakeSleeper sleeper(&clock_);
  ingest::DelResourcePass(settings_, clock_, sleeper);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Present(c.id), c.want_files);
    EXPECT_EQ(Status(c.table, c.id), c.want_status);
  }
}

TEST_F(DelResourceDb, OnePassCleansEveryExpiredRowInBatches) {
  // 5,000 expired rows (files for a sample of them), then 3 that are not expired yet.
  constexpr int kRows = 5000;
  db_.Pool().Exec(
      "INSERT INTO resource (id,zorid,file_type,status,created) "
      "SELECT CONCAT('r', n, '.JPG'), 42, 10, 0, ? + n FROM (SELECT a.d + 10 * b.d + 100 * c.d + 1000 * e.d AS n "
      "FROM " + kDigits + " a, " + kDigits + " b, " + kDigits + " c, " + kDigits + " e) s WHERE n < ?",
      {kNow - 30 * kHour - kRows, kRows});
  std::vector<std::string> sample;
  for (int i : {0, 99, 100, 2500, kRows - 1}) sample.push_back("r" + std::to_string(i) + ".JPG");
  for (const std::string& id : sample)
    for (const fs::path& p : Files(id)) Put(p, "x");
  for (int i = 0; i < 3; ++i) Add("resource", "young" + std::to_string(i) + ".JPG", kNow - 23 * kHour);
  Add("ext_resource", "ext_old.JPG", kNow - 25 * kHour);

  sys::FakeSleeper sleeper(&clock_);
  EXPECT_EQ(ingest::DelResourcePass(settings_, clock_, sleeper), kRows + 1);
  for (const std::string& id : sample) EXPECT_EQ(Present(id), 0) << id;
  EXPECT_EQ(Present("ext_old.JPG"), 0);
  EXPECT_EQ(Present("young0.JPG"), 5);
  EXPECT_EQ(db_.Pool().QueryRow("SELECT COUNT(*) AS n FROM resource WHERE status=0")->Int("n"), 3);
  // A pause after each full batch of resource (the 51st, empty, batch ends the table), none for
  // the one-row batch of ext_resource.
  EXPECT_EQ(sleeper.Calls(), std::vector<std::chrono::milliseconds>(kRows / 100, ingest::kDelBatchPause));
  // Nothing left: the next pass marks nothing and does not pause.
  EXPECT_EQ(ingest::DelResourcePass(settings_, clock_, sleeper), 0);
  EXPECT_EQ(sleeper.Calls().size(), size_t{kRows / 100});
}

TEST_F(DelResourceDb, LoopRunsHourlyAndBacksOffAfterAFailingPass) {
  Add("resource", "a.JPG", kNow - 23 * kHour);  // 25 h old at the third pass
  sys::FakeSleeper sleeper(&clock_);
  auto loop = ingest::MakeDelResourceLoop(settings_, clock_, sleeper);
  loop->Run(2);
  EXPECT_EQ(Present("a.JPG"), 5);
  loop->Run(1);  // two hours on
  EXPECT_EQ(Present("a.JPG"), 0);
  EXPECT_EQ(sleeper.Calls(), (std::vector<std::chrono::milliseconds>{1h, 1h, 1h}));

  db_.Pool().Exec("DROP TABLE ext_resource");
  EXPECT_THROW(ingest::DelResourcePass(settings_, clock_, sleeper), std::exception);
  loop->Run(2);  // logged, then the back-off instead of a hot loop
  EXPECT_EQ(sleeper.Calls(), (std::vector<std::chrono::milliseconds>{1h, 1h, 1h, 1s, 2s}));
  EXPECT_EQ(loop->Stats().failure_streak.load(), 2);
}

}  // namespace

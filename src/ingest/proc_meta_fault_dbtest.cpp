// Ingestion under faults: the database unreachable or missing a table part-way through a
// file, an unusable file-server directory, bodies that cannot be read, and a redo after the
// process died at each step. Whatever happens, nothing delivered is deleted before it is
// stored, and a redo stores nothing twice.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/media.h"
#include "base/store.h"
#include "ingest/ingest_test_util.h"
#include "ingest/proc_meta.h"
#include "kelog/kelog.h"
#include "kelog/kelog_testing.h"
#include "support/svcdb.h"

namespace {

using namespace ingest_testing;
using namespace std::chrono_literals;
using ingest::MetaOutcome;
constexpr auto kDone = MetaOutcome::kDone;
constexpr auto kKept = MetaOutcome::kKept;
constexpr auto kBlocked = MetaOutcome::kBlocked;

constexpr int64_t kNow = 1714700000;
const std::string kHabitat = "A1-B2-20240501";
const std::string kOrigin = "/sd/100MEDIA/IMAG0001.JPG";
const std::string kId = kHabitat + "-00001.JPG";
const std::string kIotMeta = R"({"data_type":"iot","zorid":"7001","newwork":"4g","x_habitat":"H1-C2-20240101"})";

// A gzip body of a SaiTong stream with n soil readings.
std::string SensorBody(int n) {
  std::string data = SensorRecord("dev/topic", "SaiTong");
  for (int i = 0; i < n; ++i) {
    data += SensorRecord("soil/1", R"({"soilH":)" + std::to_string(100 + i) + "}");
  }
  return Gzip(data);
}

class IngestFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<kelog_testing::CaptureHandler>();
    kelog::Setup(capture_);
    // A server that refuses every connection: nothing listens on port 1 of the loopback.
    sqlet::DSN dead = db_.Dsn();
    dead.host = "127.0.0.1";
    dead.port = 1;
    dead_pool_ = dead.Connect();
  }
  void TearDown() override {
    base::SetDB(&db_.Pool());
    kelog::Setup(nullptr);
  }

  void Drop(const std::string& stem, const std::string& meta_json, const std::string& body) {
    Put(tree_.Torv(stem + ".meta"), meta_json);
    Put(tree_.Torv(stem + ".body"), body);
  }
  ingest::MetaOutcome Handle(const std::string& stem) { return ingester_.HandleMetaFile(tree_.Torv(stem + ".meta")); }
  int64_t Count(const std::string& table) {
    return db_.Pool().QueryRow("SELECT COUNT(*) AS n FROM " + table)->Int("n");
  }
  int64_t HdState() {
    return db_.Pool().QueryRow("SELECT hd_state FROM sync_resource WHERE id=?", {kId})->Int("hd_state");
  }
  void OpenRequest() {
    db_.Pool().Exec("INSERT INTO sync_resource (id,biotope,hd_meta_no,zorid,hd_state) VALUES (?,?,'p1',42,2)",
                    {kId, kHabitat});
  }
  void CacheCopy() { Put(tree_.Path("cache/" + base::HashPath("IMAG0001.JPG")), "cached"); }
  std::string PhotoMeta() { return CameraMeta("photo", kHabitat, kOrigin, "p1"); }

  svcdb::ServiceDb db_{"ingest_fault"};
  std::unique_ptr<sqlet::Pool> dead_pool_;
  ScratchTree tree_;
  sys::FakeClock clock_{sys::TimePoint(std::chrono::seconds(kNow))};
  ingest::MetaIngester ingester_{tree_.Dirs(), clock_};
  std::shared_ptr<kelog_testing::CaptureHandler> capture_;
};

// The database fails before or in the middle of a file: meta file and body stay, nothing is
// half-stored, and once the database is back the file is stored exactly once.
TEST_F(IngestFaults, DatabaseFailureKeepsInputsAndALaterTryStoresOnce) {
  auto unreachable = [&] { base::SetDB(dead_pool_.get()); };
  auto reachable = [&] { base::SetDB(&db_.Pool()); };
  auto hide = [&](const std::string& table) {
    return [&, table] { db_.Pool().Exec("RENAME TABLE " + table + " TO " + table + "_away"); };
  };
  auto unhide = [&](const std::string& table) {
    return [&, table] { db_.Pool().Exec("RENAME TABLE " + table + "_away TO " + table); };
  };
  struct Case {
    std::string label;
    bool camera;
    std::function<void()> fail, heal;
    MetaOutcome want;  // unreachable: every file would fail, the pass stops
  } cases[] = {
      {"camera, database unreachable", true, unreachable, reachable, kBlocked},
      {"camera, open-API queue fails after the resource row", true, hide("openapi_data"), unhide("openapi_data"),
       kKept},
      {"stream, database unreachable", false, unreachable, reachable, kBlocked},
      {"stream, history fails after the sensor row", false, hide("sensor_log"), unhide("sensor_log"), kKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* t : {"resource", "sync_resource", "openapi_data", "sensor", "sensor_log"}) {
      db_.Pool().Exec(std::string("DELETE FROM ") + t);
    }
    OpenRequest();
    CacheCopy();
    if (c.camera) {
      Drop("m", PhotoMeta(), "photo bytes");
    } else {
      Drop("m", kIotMeta, SensorBody(3));
    }

    c.fail();
    EXPECT_EQ(Handle("m"), c.want);
    EXPECT_EQ(Handle("m"), c.want);  // a second try in the outage changes nothing either
    c.heal();
    EXPECT_EQ(tree_.List("torv"), (std::vector<std::string>{"m.body", "m.meta"}));
    EXPECT_EQ(Count("resource"), 0);
    EXPECT_EQ(Count("openapi_data"), 0);
    EXPECT_EQ(Count("sensor"), 0);
    EXPECT_EQ(Count("sensor_log"), 0);
    EXPECT_EQ(HdState(), 2);  // the request is not closed before its file is stored

    EXPECT_EQ(Handle("m"), kDone);
    EXPECT_TRUE(tree_.List("torv").empty());
    EXPECT_TRUE(tree_.List("tmp").empty());
    if (c.camera) {
      EXPECT_EQ(Count("resource"), 1);
      EXPECT_EQ(Count("openapi_data"), 1);
      EXPECT_EQ(HdState(), 3);
      EXPECT_EQ(Slurp(tree_.Path("dfs/" + kId)), "photo bytes");
      EXPECT_EQ(tree_.List("dfs"), (std::vector<std::string>{kId}));
    } else {
      EXPECT_EQ(Count("sensor"), 1);
      EXPECT_EQ(Count("sensor_log"), 3);
    }
    fs::remove_all(tree_.Path("dfs"));
    fs::create_directories(tree_.Path("dfs"));
  }
}

// The file cannot be put in place: the request stays open, no row claims the file, and the
// meta file and body wait for the next try.
TEST_F(IngestFaults, UnusableFileServerDirectoryKeepsInputsAndRequestState) {
  const std::string big(256 * 1024, 'x');
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct Case {
    std::string label;
    std::function<void()> fail, heal;
  } cases[] = {
      {"file-server path is a plain file",
       [&] {
         fs::remove_all(tree_.Path("dfs"));
         Put(tree_.Path("dfs"), "not a directory");
       },
       [&] {
         fs::remove(tree_.Path("dfs"));
         fs::create_directories(tree_.Path("dfs"));
       }},
      // A file-size limit makes writes fail part-way, as a full disk does.
      {"writes fail part-way",
       [&] {
         signal(SIGXFSZ, SIG_IGN);
         struct rlimit small = old_limit;
         small.rlim_cur = 64 * 1024;
         ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
       },
       [&] { ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    db_.Pool().Exec("DELETE FROM resource");
    db_.Pool().Exec("DELETE FROM sync_resource");
    db_.Pool().Exec("DELETE FROM openapi_data");
    OpenRequest();
    Drop("m", PhotoMeta(), big);
    CacheCopy();
    c.fail();
    EXPECT_EQ(Handle("m"), kBlocked);  // every camera file would fail alike
    c.heal();
    EXPECT_EQ(tree_.List("torv"), (std::vector<std::string>{"m.body", "m.meta"}));
    EXPECT_EQ(Count("resource"), 0);
    EXPECT_EQ(Count("openapi_data"), 0);
    EXPECT_EQ(HdState(), 2);
    EXPECT_TRUE(tree_.List("dfs").empty());  // no partial or temporary file

    EXPECT_EQ(Handle("m"), kDone);
    EXPECT_TRUE(Slurp(tree_.Path("dfs/" + kId)) == big);  // no dump of 256 KiB on failure
    EXPECT_EQ(tree_.List("dfs"), (std::vector<std::string>{kId}));
    EXPECT_EQ(Count("resource"), 1);
    EXPECT_EQ(Count("openapi_data"), 1);
    EXPECT_EQ(HdState(), 3);
    EXPECT_TRUE(tree_.List("torv").empty());
    fs::remove(tree_.Path("dfs/" + kId));
  }
}

// A body that is there but cannot be read (a directory, a symbolic link loop: the errors a
// root test can provoke for EACCES or EIO), or a meta file that cannot be read, is kept for
// another try instead of being dropped as stale.
TEST_F(IngestFaults, UnreadableInputsAreKept) {
  struct Case {
    std::string label, meta_json;
    std::function<void()> make_body, make_meta;
  } cases[] = {
      {"camera body is a directory", PhotoMeta(), [&] { fs::create_directories(tree_.Torv("m.body")); }, {}},
      {"camera body is a link loop", PhotoMeta(),
       [&] { fs::create_symlink("m.body", tree_.Torv("m.body")); }, {}},
      {"stream body is a directory", kIotMeta, [&] { fs::create_directories(tree_.Torv("m.body")); }, {}},
      {"stream body is a link loop", kIotMeta, [&] { fs::create_symlink("m.body", tree_.Torv("m.body")); }, {}},
      {"meta file is a link loop", "", [&] { Put(tree_.Torv("m.body"), "bytes"); },
       [&] { fs::create_symlink("m.meta", tree_.Torv("m.meta")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    db_.Pool().Exec("DELETE FROM sync_resource");
    OpenRequest();
    if (c.make_meta) {
      c.make_meta();
    } else {
      Put(tree_.Torv("m.meta"), c.meta_json);
    }
    c.make_body();
    EXPECT_EQ(Handle("m"), kKept);
    EXPECT_EQ(Handle("m"), kKept);
    EXPECT_TRUE(fs::is_symlink(tree_.Torv("m.meta")) || fs::exists(tree_.Torv("m.meta")));
    EXPECT_TRUE(fs::is_symlink(tree_.Torv("m.body")) || fs::exists(tree_.Torv("m.body")));
    EXPECT_EQ(Count("resource"), 0);
    EXPECT_EQ(HdState(), 2);
    EXPECT_TRUE(tree_.List("dfs").empty());
    EXPECT_TRUE(tree_.List("tmp").empty());
    fs::remove_all(tree_.Torv("m.meta"));
    fs::remove_all(tree_.Torv("m.body"));
  }
}

// One bad file in the middle of a batch (its meta names no usable file, its body cannot be
// read, the database refuses its row) is kept for a retry and logged once; the files beside
// it in its batch and in the others are stored, and no temporary copy is left.
TEST_F(IngestFaults, OneBadFileLeavesItsBatchNeighboursAlone) {
  const int kFiles = 7, kBad = 5;  // batches of 3: files 1-3, 4-6, 7
  struct Case {
    std::string label;
    std::function<void(const std::string& stem, const std::string& origin)> drop_bad;
    std::string logged;  // fragment of the one failure record
    bool copied = false;  // its copy was in place before its row failed (a redo copies again)
  } cases[] = {
      {"meta names a directory of two characters",
       [&](const std::string& stem, const std::string&) {
         Drop(stem, CameraMeta("photo", kHabitat, "/sd/99/IMAG0005.JPG", "p5"), "bytes 5");
       },
       "shorter than three"},
      {"body unreadable",
       [&](const std::string& stem, const std::string& origin) {
         Put(tree_.Torv(stem + ".meta"), CameraMeta("photo", kHabitat, origin, "p5"));
         fs::create_directories(tree_.Torv(stem + ".body"));  // opens, but reads fail
       },
       "read"},
      {"row refused by the database",
       [&](const std::string& stem, const std::string& origin) {
         Drop(stem, CameraMeta("photo", kHabitat, origin, "p5", "1714600000", "not-a-number"), "bytes 5");
       },
       "zorid", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* t : {"resource", "sync_resource", "openapi_data"}) db_.Pool().Exec(std::string("DELETE FROM ") + t);
    fs::remove_all(tree_.Path("dfs"));
    fs::remove_all(tree_.Path("torv"));
    fs::create_directories(tree_.Path("torv"));
    const size_t records_before = capture_->Items().size();
    std::vector<std::string> want_targets;
    for (int i = 1; i <= kFiles; ++i) {
      const std::string n = std::to_string(i);
      const std::string origin = "/sd/100MEDIA/IMAG000" + n + ".JPG";
      if (i == kBad) {
        c.drop_bad("m" + n, origin);
        if (c.copied) want_targets.push_back(kHabitat + "-0000" + n + ".JPG");
        continue;
      }
      Drop("m" + n, CameraMeta("photo", kHabitat, origin, "p" + n), "bytes " + n);
      want_targets.push_back(kHabitat + "-0000" + n + ".JPG");
    }
    ingest::MetaIngester ingester(tree_.Dirs(), clock_, 3);
    common::PassResult r = ingester.Pass();
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.items, kFiles - 1);
    EXPECT_EQ(Count("resource"), kFiles - 1);
    EXPECT_EQ(tree_.List("dfs"), want_targets);  // no temporary copy, nothing of the bad file
    for (int i = 1; i <= kFiles; ++i) {
      if (i == kBad) continue;
      EXPECT_EQ(Slurp(tree_.Path("dfs/" + kHabitat + "-0000" + std::to_string(i) + ".JPG")), "bytes " + std::to_string(i));
    }
    EXPECT_EQ(tree_.List("torv"), (std::vector<std::string>{"m5.body", "m5.meta"}));
    auto items = capture_->Items();
    ASSERT_EQ(items.size(), records_before + 1);
    EXPECT_NE(items.back().Mesg.find(c.logged), std::string::npos) << items.back().Mesg;
  }
}

// The process died somewhere inside the handling of a camera file and is started again: the
// file ends up stored exactly once, with one row, one queued record and one file.
TEST_F(IngestFaults, RedoAfterACrashStoresOnce) {
  struct Case {
    std::string label;
    bool keep_rows;  // the transaction had committed
    bool keep_body;  // the body was not yet removed
  } cases[] = {
      {"after the copy, before the commit", false, true},
      {"after the commit, before the body was removed", true, true},
      {"after the body was removed, before the meta file was", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* t : {"resource", "sync_resource", "openapi_data"}) db_.Pool().Exec(std::string("DELETE FROM ") + t);
    OpenRequest();
    CacheCopy();
    Drop("m", PhotoMeta(), "photo bytes");
    ASSERT_EQ(Handle("m"), kDone);
    // Back to the moment of the crash.
    Put(tree_.Torv("m.meta"), PhotoMeta());
    if (c.keep_body) Put(tree_.Torv("m.body"), "photo bytes");
    // A copy that was under way when the process died.
    Put(tree_.Path("dfs/." + kId + ".0badc0de.part"), "photo");
    if (!c.keep_rows) {
      db_.Pool().Exec("DELETE FROM resource");
      db_.Pool().Exec("DELETE FROM openapi_data");
      db_.Pool().Exec("UPDATE sync_resource SET hd_state=2");
    }
    ingester_.RemoveStaleTempFiles();  // the restart
    EXPECT_EQ(Handle("m"), kDone);
    EXPECT_EQ(Count("resource"), 1);
    EXPECT_EQ(Count("openapi_data"), 1);
    EXPECT_EQ(HdState(), 3);
    EXPECT_EQ(Slurp(tree_.Path("dfs/" + kId)), "photo bytes");
    EXPECT_EQ(tree_.List("dfs"), (std::vector<std::string>{kId}));
    EXPECT_TRUE(tree_.List("torv").empty());
  }
}

// The same for a record stream: a redo after the commit adds no second history row.
TEST_F(IngestFaults, StreamRedoAfterACrashStoresOnce) {
  const std::string body = SensorBody(4);
  Drop("s", kIotMeta, body);
  ASSERT_EQ(Handle("s"), kDone);
  ASSERT_EQ(Count("sensor_log"), 4);
  Drop("s", kIotMeta, body);  // died after the commit, before the body and meta were removed
  EXPECT_EQ(Handle("s"), kDone);
  EXPECT_EQ(Count("sensor_log"), 4);
  EXPECT_EQ(Count("sensor"), 1);
  EXPECT_TRUE(tree_.List("torv").empty());
  // Another stream with the same readings is new data, not a redo.
  Drop("s2", kIotMeta, body);
  EXPECT_EQ(Handle("s2"), kDone);
  EXPECT_EQ(Count("sensor_log"), 8);
}

// The worker through an outage: passes back off while the database is unreachable, each
// logging one failure whatever the number of files, and the first pass after it stores every
// file once.
TEST_F(IngestFaults, LoopRidesOutAnOutage) {
  OpenRequest();
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    Drop("m" + n, CameraMeta("photo", kHabitat, "/sd/100MEDIA/IMAG000" + n + ".JPG", "p" + n), "bytes " + n);
  }
  Drop("s", kIotMeta, SensorBody(2));
  sys::FakeSleeper sleeper(&clock_);
  auto loop = ingest::MetaFileLoop(ingester_, clock_, sleeper);
  base::SetDB(dead_pool_.get());
  EXPECT_EQ(loop->Step(), 1000ms);
  EXPECT_EQ(loop->Step(), 2000ms);
  EXPECT_EQ(loop->Step(), 4000ms);
  int refused = 0;
  for (const auto& item : capture_->Items()) refused += item.Mesg.find("Can't connect") != std::string::npos;
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(tree_.List("torv").size(), 8u);

  base::SetDB(&db_.Pool());
  EXPECT_EQ(loop->Step(), 0ms);  // every file handled: the next pass follows at once
  EXPECT_EQ(loop->Step(), ingest::kIdlePoll);
  EXPECT_TRUE(tree_.List("torv").empty());
  EXPECT_EQ(Count("resource"), 3);
  EXPECT_EQ(Count("sensor_log"), 2);
  EXPECT_EQ(HdState(), 3);
  EXPECT_EQ(loop->Stats().failure_streak.load(), 0);
}

}  // namespace

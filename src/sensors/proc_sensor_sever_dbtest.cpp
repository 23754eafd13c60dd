// The MQTT road against a scratch database: message storage and the sensor file worker.
#include "sensors/proc_sensor_sever.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "kelog/kelog.h"
#include "kelog/kelog_testing.h"
#include "sensors/vocabulary.h"
#include "sqlet/sqlet.h"
#include "support/log_capture.h"
#include "support/svcdb.h"
#include "sqlet/dsn.h"
#include "support/text_shapes.h"
#include "sys/crypto.h"
#include "sys/time.h"

namespace sensors {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Sleeps = std::vector<milliseconds>;

constexpr int64_t kNow = 1714523400;

sys::TimePoint At(int64_t sec) { return sys::TimePoint(seconds(sec)); }

// A pass result as "good <ms>" or "failed", for comparisons that print well.
std::string Shown(const common::PassResult& r) {
  return r.failed ? "failed" : "good " + std::to_string(r.pause.count());
}

struct SensorRow {
  std::string name, zorid, category, type, network, props, created;
};

class SensorFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new svcdb::ServiceDb("sensors_mqtt"); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    db_->Pool().Exec("DELETE FROM sensor");
    db_->Pool().Exec("DELETE FROM sensor_log");
    dir_ = (fs::temp_directory_path() / ("ranvel_sensor_" + sys::RandomHex(4))).string();
    fs::create_directories(dir_);
    capture_ = std::make_shared<kelog_testing::CaptureHandler>();
    kelog::Setup(capture_);
  }
  void TearDown() override {
    kelog::Setup(nullptr);
    fs::remove_all(dir_);
  }

  sqlet::Pool& Db() { return db_->Pool(); }

  // Stores one message under a fresh reading id.
  bool Store(const std::string& topic, const std::string& payload, int64_t sec = kNow) {
    return StoreSensorMessage(Db(), topic, payload, At(sec), sys::UuidV4());
  }
  // `updated` of the sensor named name.
  sys::TimePoint Updated(const std::string& name) {
    auto r = Db().QueryRow("SELECT updated FROM sensor WHERE name=?", {name});
    return r ? r->Time("updated") : sys::TimePoint{};
  }

  std::vector<SensorRow> Sensors() {
    std::vector<SensorRow> out;
    auto rows = Db().Query("SELECT name,zorid,category,type,network,props,created FROM sensor ORDER BY name");
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      out.push_back({r.Str("name"), r.Str("zorid"), r.Str("category"), r.Str("type"), r.Str("network"),
                     r.Str("props"), r.Str("created")});
      return true;
    });
    return out;
  }
  // (zorid, props) of every log row; rows of one millisecond come in no fixed order.
  std::vector<std::pair<std::string, std::string>> Logs() {
    std::vector<std::pair<std::string, std::string>> out;
    auto rows = Db().Query("SELECT zorid,props,id FROM sensor_log ORDER BY created, props");
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      EXPECT_EQ(r.Str("id").size(), 36u);
      out.emplace_back(r.Str("zorid"), r.Str("props"));
      return true;
    });
    return out;
  }
  std::string File(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::vector<std::string> Listing(const std::string& sub = "") {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ + sub)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Records logged with basename sensor_sever whose message contains part.
  int Logged(const std::string& part) {
    return static_cast<int>(support::FlushedWith(*capture_, {part, "basename: sensor_sever"}).size());
  }

  static svcdb::ServiceDb* db_;
  std::unique_ptr<sqlet::Pool> dead_;  // a pool whose server cannot be reached
  std::string dir_;
  std::shared_ptr<kelog_testing::CaptureHandler> capture_;
  sys::FakeClock clock_{sys::TimePoint(std::chrono::seconds(kNow))};
};

svcdb::ServiceDb* SensorFileTest::db_ = nullptr;

std::string Id(const char* name) { return std::to_string(generateID(name)); }

TEST_F(SensorFileTest, FirstMessageMakesTheSensor) {
  EXPECT_TRUE(Store("/up/x/dev7", R"({"soilH":253,"soilT":"215"})"));
  auto s = Sensors();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].name, "dev7_1");
  EXPECT_EQ(s[0].zorid, Id("dev7_1"));
  EXPECT_EQ(s[0].category, "");
  EXPECT_EQ(s[0].type, "soil-sensor");
  EXPECT_EQ(s[0].network, "");
  EXPECT_EQ(s[0].props, R"({ "土壤温度": 21.5,  "土壤湿度": 25.3})");
  EXPECT_EQ(s[0].created, std::to_string(kNow));
  auto l = Logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].first, Id("dev7_1"));
  EXPECT_EQ(l[0].second, R"({"土壤温度":"21.5","土壤湿度":"25.3"})");
  EXPECT_EQ(Logged("sensorTypesoil-sensor"), 1);
}

TEST_F(SensorFileTest, MessagesThatStoreNothing) {
  const struct {
    const char* topic;
    const char* payload;
  } cases[] = {
      {"/up/x", R"({"soilH":253})"},           // three segments
      {"/up/x/dev7/more", R"({"soilH":253})"},  // five
      {"a/down/x/dev7", R"({"soilH":253})"},    // neither up nor offline
      {"a/UP/x/dev7", R"({"soilH":253})"},
      {"/up/x/dev7", R"({"soilH":)"},           // what is left of a payload cut at a blank
      {"/up/x/dev7", R"([1,2])"},               // not an object
      {"/up/x/dev7", R"({"foo":1,"ditchTotal":5})"},  // no dictionary key
      {"/up/x/dev7", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.topic) + " " + c.payload);
    EXPECT_FALSE(Store(c.topic, c.payload));
    EXPECT_TRUE(Sensors().empty());
    EXPECT_TRUE(Logs().empty());
  }
}

TEST_F(SensorFileTest, ReadingsAndLogEntries) {
  const struct {
    const char* name;
    const char* topic;
    const char* payload;
    const char* sensor;  // name of the one sensor row
    const char* props;
    const char* log;
  } cases[] = {
      {"offline topic, zero and text kept", "a/offline/b/dev8", R"({"soilH":0,"soilT":"abc"})", "dev8_1",
       R"({ "土壤温度": "abc",  "土壤湿度": 0})", R"({"土壤温度":"abc","土壤湿度":0})"},
      {"unknown key only in the log", "/up/x/dev7", R"({"soilH":253,"foo":"<b>"})", "dev7_1",
       R"({ "土壤湿度": 25.3})", R"({"foo":"\u003cb\u003e","土壤湿度":"25.3"})"},
      {"vbat makes it an air sensor (last matched key in byte order)", "/up/x/dev7",
       R"({"soilH":253,"soilT":"215","vbat":3600})", "dev7_2",
       R"({ "土壤温度": 21.5,  "土壤湿度": 25.3,  "电池电压": 3.6})",
       R"({"土壤温度":"21.5","土壤湿度":"25.3","电池电压":"3.6"})"},
      {"two keys, one label", "/up/x/w1", R"({"windD":900,"Ten_windD":45})", "w1_2", R"({ "风向": 90})",
       R"({"风向":"90"})"},
      {"water quality", "/up/x/q1", R"({"eCap":1234,"water":1})", "q1_3", R"({ "水浸传感器": 1,  "蒸发量": 12.34})",
       R"({"水浸传感器":1,"蒸发量":"12.34"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db().Exec("DELETE FROM sensor");
    Db().Exec("DELETE FROM sensor_log");
    EXPECT_TRUE(Store(c.topic, c.payload));
    auto s = Sensors();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].name, c.sensor);
    EXPECT_EQ(s[0].zorid, Id(c.sensor));
    EXPECT_EQ(s[0].props, c.props);
    auto l = Logs();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].second, c.log);
  }
}

TEST_F(SensorFileTest, LaterMessagesMergeIntoTheReadings) {
  Store("/up/x/dev7", R"({"soilH":253,"soilT":"215"})");
  Store("/up/x/dev7", R"({"soilT":300,"sN":7})", kNow + 60);
  auto s = Sensors();
  ASSERT_EQ(s.size(), 1u);
  // New values win, the earlier humidity stays; created is from the first message.
  EXPECT_EQ(s[0].props, R"({ "土壤氮传感器": 7,  "土壤温度": 30,  "土壤湿度": 25.3})");
  EXPECT_EQ(s[0].created, std::to_string(kNow));
  auto l = Logs();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_THAT(l, ::testing::Contains(::testing::Pair(Id("dev7_1"), R"({"土壤氮传感器":7,"土壤温度":"30"})")));
}

TEST_F(SensorFileTest, StoredReadingsThatDoNotDecodeRaise) {
  Db().Exec("INSERT INTO sensor(name,zorid,type,props,created) VALUES ('dev7_1',?,'soil-sensor','[1]',1)",
            {generateID("dev7_1")});
  EXPECT_THROW(Store("/up/x/dev7", R"({"soilH":253})"), SensorMessageError);
  EXPECT_TRUE(Logs().empty());
}

TEST_F(SensorFileTest, PassHandlesFilesInNameOrderAndRemovesThem) {
  File("b.meta", R"(/up/x/dev7 {"soilH":300})");
  File("a.meta", R"(/up/x/dev7 {"soilH":253,"soilT":"215"})");
  File("c.meta", R"(/up/x/dev7/extra {"soilH":1})");
  File("keep.tmp", "/up/x/dev9 {\"soilH\":1}");
  SensorFileWorker w(dir_, &Db(), clock_);
  EXPECT_EQ(Shown(w.Pass()), "good 0");  // found files: the next pass follows at once
  EXPECT_EQ(Listing(), std::vector<std::string>{"keep.tmp"});
  auto s = Sensors();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].props, R"({ "土壤温度": 21.5,  "土壤湿度": 30})");  // b.meta came second
  EXPECT_EQ(Logs().size(), 2u);
  EXPECT_EQ(Shown(w.Pass()), "good 10000");
}

TEST_F(SensorFileTest, PayloadWithABlankStoresNothing) {
  File("a.meta", R"(/up/x/dev7 {"soilH": 253})");
  SensorFileWorker w(dir_, &Db(), clock_);
  EXPECT_EQ(Shown(w.Pass()), "good 0");
  EXPECT_TRUE(Listing().empty());
  EXPECT_TRUE(Sensors().empty());
}

TEST_F(SensorFileTest, FileWithoutABlankIsLoggedAndRemovedAndThePassGoesOn) {
  File("a.meta", "no-blank-here");
  File("b.meta", R"(/up/x/dev7 {"soilH":253})");
  SensorFileWorker w(dir_, &Db(), clock_);
  EXPECT_EQ(Shown(w.Pass()), "good 0");
  EXPECT_TRUE(Listing().empty());
  EXPECT_EQ(Logged("holds no blank"), 1);
  EXPECT_EQ(Sensors().size(), 1u);
}

// Files that fail for a reason of their own are kept and retried after a back-off, and moved
// into failed/ when they failed kSensorFileAttempts passes in a row; a good file beside them
// is stored in the first pass all the same.
TEST_F(SensorFileTest, FilesThatKeepFailingAreMovedAsideAfterTheirAttempts) {
  const struct Case {
    const char* name;
    std::function<void()> make;  // makes bad.meta (and any row it needs)
    const char* logged;                         // part of each failure record
  } cases[] = {
      {"cannot be read", [this] { fs::create_directories(dir_ + "/bad.meta"); }, "Is a directory"},
      {"stored readings do not decode",
       [this] {
         Db().Exec(R"(INSERT INTO sensor(name,zorid,type,props,created) VALUES ('dev8_1',?,'soil-sensor','"x"',1))",
                     {generateID("dev8_1")});
         File("bad.meta", R"(/up/x/dev8 {"soilH":253})");
       },
       "stored readings of sensor dev8_1"},
      {"refused by the database (device name too long for its column)",
       [this] { File("bad.meta", "/up/x/" + std::string(120, 'd') + R"( {"soilH":253})"); },
       "Error 1406"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.make();
    File("good.meta", R"(/up/x/dev7 {"soilH":253})");
    SensorFileWorker w(dir_, &Db(), clock_);
    for (int i = 1; i < kSensorFileAttempts; ++i) {
      EXPECT_EQ(Shown(w.Pass()), "failed");
      EXPECT_EQ(Listing(), std::vector<std::string>{"bad.meta"});
    }
    EXPECT_EQ(Logged(c.logged), kSensorFileAttempts - 1);
    EXPECT_EQ(Sensors().size(), std::string(c.name).starts_with("stored") ? 2u : 1u);  // good.meta went in
    EXPECT_EQ(Shown(w.Pass()), "failed");  // the last attempt fails too, and moves the file
    EXPECT_EQ(Listing(), std::vector<std::string>{"failed"});
    EXPECT_EQ(Listing("/failed"), std::vector<std::string>{"bad.meta"});
    EXPECT_EQ(Logged("moved to " + dir_ + "/failed/bad.meta"), 1);
    EXPECT_EQ(Shown(w.Pass()), "good 10000");
    EXPECT_EQ(Logs().size(), 1u);  // only good.meta's reading
  }
}

// The database fails: the file stays where it is however many passes fail (it is the
// database's fault, not the file's), each failed pass is logged once and followed by a
// back-off, and once the database is back the file is stored and removed.
TEST_F(SensorFileTest, DatabaseFailureKeepsTheFileAndBacksOff) {
  const struct Case {
    const char* name;
    std::function<sqlet::Pool*()> broken;  // the pool the worker first sees
    std::function<void()> repair;
  } cases[] = {
      {"server unreachable",
       [this] {
         sqlet::DSN dsn = db_->Dsn();
         dsn.host = "127.0.0.1";
         dsn.port = 1;  // nothing listens there
         dead_ = std::make_unique<sqlet::Pool>(dsn);
         return dead_.get();
       },
       [] {}},
      {"table missing",
       [this] {
         Db().Exec("RENAME TABLE sensor_log TO sensor_log_away");
         return &Db();
       },
       [this] { Db().Exec("RENAME TABLE sensor_log_away TO sensor_log"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    File("a.meta", R"(/up/x/dev7 {"soilH":253})");
    File("b.meta", R"(/up/x/dev7 {"soilH":254})");
    SensorFileWorker w(dir_, c.broken(), clock_);
    sys::FakeSleeper sleeper(&clock_);
    auto loop = SensorFileLoop(w, clock_, sleeper);
    loop->Run(kSensorFileAttempts + 3);
    EXPECT_EQ(sleeper.Calls(), (Sleeps{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(32),
                                       seconds(60), seconds(60)}));
    EXPECT_EQ(Listing(), (std::vector<std::string>{"a.meta", "b.meta"}));
    EXPECT_EQ(Logged("sensor file " + dir_ + "/b.meta"), 0);  // the first failure ended each pass
    c.repair();
    EXPECT_TRUE(Sensors().empty());
    SensorFileWorker healthy(dir_, &Db(), clock_);
    EXPECT_EQ(Shown(healthy.Pass()), "good 0");
    EXPECT_TRUE(Listing().empty());
    EXPECT_EQ(Logs().size(), 2u);
  }
}

// A file handled again (the process died after the commit, before the removal) adds no
// second reading; another file with the same message is another reading.
TEST_F(SensorFileTest, TheSameFileHandledTwiceStoresOneReading) {
  const std::string msg = R"(/up/x/dev7 {"soilH":253})";
  const struct Case {
    const char* second;  // name of the second file, with the same content as a.meta
    size_t readings;
  } cases[] = {{"a.meta", 1}, {"b.meta", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    TearDown();
    SetUp();
    SensorFileWorker w(dir_, &Db(), clock_);
    EXPECT_EQ(w.HandleFile(File("a.meta", msg)), SensorFileWorker::Outcome::kDone);
    clock_.Advance(seconds(30));
    EXPECT_EQ(w.HandleFile(File(c.second, msg)), SensorFileWorker::Outcome::kDone);
    EXPECT_TRUE(Listing().empty());
    EXPECT_EQ(Logs().size(), c.readings);
    auto ids = Db().Query("SELECT id FROM sensor_log");
    sqlet::FetchRow(ids, [&](sqlet::Record& r) {
      EXPECT_TRUE(text_shapes::IsUuidV4(r.Str("id"))) << r.Str("id");
      return true;
    });
  }
}

TEST_F(SensorFileTest, ReadingIdIsAFunctionOfNameAndContent) {
  const std::string id = SensorReadingId("a.meta", "x y");
  EXPECT_TRUE(text_shapes::IsUuidV4(id)) << id;
  EXPECT_EQ(SensorReadingId("a.meta", "x y"), id);
  EXPECT_NE(SensorReadingId("b.meta", "x y"), id);
  EXPECT_NE(SensorReadingId("a.meta", "x z"), id);
  EXPECT_NE(SensorReadingId("a.met", "ax y"), SensorReadingId("a.meta", "x y"));
}

TEST_F(SensorFileTest, ConsoleEditsSurviveTheNextMessage) {
  Store("/up/x/dev7", R"({"soilH":253,"soilT":"215"})");
  Db().Exec("UPDATE sensor SET name='北坡土壤', longitude='118.78', latitude='32.04' WHERE zorid=?",
            {generateID("dev7_1")});
  File("a.meta", R"(/up/x/dev7 {"soilH":300})");
  SensorFileWorker w(dir_, &Db(), clock_);
  EXPECT_EQ(Shown(w.Pass()), "good 0");
  auto r = Db().QueryRow("SELECT name, longitude, latitude, props, created FROM sensor WHERE zorid=?",
                         {generateID("dev7_1")});
  ASSERT_TRUE(r);
  EXPECT_EQ(Sensors().size(), 1u);
  EXPECT_EQ(r->Str("name"), "北坡土壤");
  EXPECT_EQ(r->Str("longitude"), "118.78");
  EXPECT_EQ(r->Str("latitude"), "32.04");
  EXPECT_EQ(r->Str("props"), R"({ "土壤温度": 21.5,  "土壤湿度": 30})");
  EXPECT_EQ(r->Str("created"), std::to_string(kNow));
  EXPECT_EQ(Logs().size(), 2u);
}

TEST_F(SensorFileTest, UpdatedMovesWithEveryStoredMessage) {
  const std::string msg = R"(/up/x/dev7 {"soilH":253})";
  SensorFileWorker w(dir_, &Db(), clock_);
  for (const char* name : {"a.meta", "b.meta", "c.meta"}) {  // the same readings every 10 minutes
    SCOPED_TRACE(name);
    File(name, msg);
    EXPECT_EQ(w.HandleFile(dir_ + "/" + name), SensorFileWorker::Outcome::kDone);
    EXPECT_EQ(sys::FormatRfc3339(Updated("dev7_1")), sys::FormatRfc3339(clock_.Now()));
    clock_.Advance(std::chrono::minutes(10));
  }
}

TEST_F(SensorFileTest, LoopSleepsOnlyWhenIdle) {
  File("a.meta", R"(/up/x/dev7 {"soilH":253})");
  sys::FakeSleeper sleeper(&clock_);
  SensorFileWorker w(dir_, &Db(), clock_);
  SensorFileLoop(w, clock_, sleeper)->Run(3);
  // Pass 1 found a file (no sleep); passes 2 and 3 found none.
  EXPECT_EQ(sleeper.Calls(), (Sleeps{seconds(10), seconds(10)}));
  EXPECT_EQ(Sensors().size(), 1u);
}

TEST_F(SensorFileTest, MissingDirectoryIsLoggedAndIdle) {
  SensorFileWorker w(dir_ + "/nope", &Db(), clock_);
  EXPECT_EQ(Shown(w.Pass()), "good 10000");
  EXPECT_EQ(Logged("处理目录下meta文件:["), 1);
}

}  // namespace
}  // namespace sensors

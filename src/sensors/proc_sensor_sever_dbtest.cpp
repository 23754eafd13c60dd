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
#include "support/svcdb.h"
#include "sys/crypto.h"

namespace service {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1714523400;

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
    int n = 0;
    for (const auto& item : capture_->Items()) {
      std::string s = kelog_testing::Flushed(item);
      if (s.find(part) != std::string::npos && s.find("basename: sensor_sever") != std::string::npos) ++n;
    }
    return n;
  }

  static svcdb::ServiceDb* db_;
  std::string dir_;
  std::shared_ptr<kelog_testing::CaptureHandler> capture_;
  sys::FakeClock clock_{sys::TimePoint(std::chrono::seconds(kNow))};
};

svcdb::ServiceDb* SensorFileTest::db_ = nullptr;

std::string Id(const char* name) { return std::to_string(generateID(name)); }

TEST_F(SensorFileTest, FirstMessageMakesTheSensor) {
  StoreSensorMessage(Db(), "/up/x/dev7", R"({"soilH":253,"soilT":"215"})", kNow);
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
    StoreSensorMessage(Db(), c.topic, c.payload, kNow);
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
    StoreSensorMessage(Db(), c.topic, c.payload, kNow);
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
  StoreSensorMessage(Db(), "/up/x/dev7", R"({"soilH":253,"soilT":"215"})", kNow);
  StoreSensorMessage(Db(), "/up/x/dev7", R"({"soilT":300,"sN":7})", kNow + 60);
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
  Db().Exec("INSERT INTO sensor(name,zorid,type,props,created) VALUES ('dev7_1',1,'soil-sensor','[1]',1)");
  EXPECT_THROW(StoreSensorMessage(Db(), "/up/x/dev7", R"({"soilH":253})", kNow), std::runtime_error);
  EXPECT_TRUE(Logs().empty());
}

TEST_F(SensorFileTest, PassHandlesFilesInNameOrderAndRemovesThem) {
  File("b.meta", R"(/up/x/dev7 {"soilH":300})");
  File("a.meta", R"(/up/x/dev7 {"soilH":253,"soilT":"215"})");
  File("c.meta", R"(/up/x/dev7/extra {"soilH":1})");
  File("keep.tmp", "/up/x/dev9 {\"soilH\":1}");
  SensorFileWorker w(dir_, &Db(), clock_);
  EXPECT_TRUE(w.Pass());
  EXPECT_EQ(Listing(), std::vector<std::string>{"keep.tmp"});
  auto s = Sensors();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].props, R"({ "土壤温度": 21.5,  "土壤湿度": 30})");  // b.meta came second
  EXPECT_EQ(Logs().size(), 2u);
  EXPECT_FALSE(w.Pass());
}

TEST_F(SensorFileTest, PayloadWithABlankStoresNothing) {
  File("a.meta", R"(/up/x/dev7 {"soilH": 253})");
  SensorFileWorker w(dir_, &Db(), clock_);
  EXPECT_TRUE(w.Pass());
  EXPECT_TRUE(Listing().empty());
  EXPECT_TRUE(Sensors().empty());
}

TEST_F(SensorFileTest, FailureEndsThePassAndIsLoggedOnce) {
  File("a.meta", "no-blank-here");
  File("b.meta", R"(/up/x/dev7 {"soilH":253})");
  SensorFileWorker w(dir_, &Db(), clock_);
  EXPECT_TRUE(w.Pass());
  EXPECT_EQ(Listing(), std::vector<std::string>{"b.meta"});  // a.meta removed, b.meta waits
  EXPECT_EQ(Logged("holds no blank"), 1);
  EXPECT_TRUE(Sensors().empty());
  EXPECT_TRUE(w.Pass());
  EXPECT_TRUE(Listing().empty());
  EXPECT_EQ(Sensors().size(), 1u);
}

TEST_F(SensorFileTest, StoredReadingsFailureRemovesTheFile) {
  Db().Exec(R"(INSERT INTO sensor(name,zorid,type,props,created) VALUES ('dev7_1',1,'soil-sensor','"x"',1))");
  File("a.meta", R"(/up/x/dev7 {"soilH":253})");
  SensorFileWorker w(dir_, &Db(), clock_);
  EXPECT_TRUE(w.Pass());
  EXPECT_TRUE(Listing().empty());
  EXPECT_EQ(Logged("stored readings of sensor dev7_1"), 1);
}

TEST_F(SensorFileTest, UnreadableFileIsMovedAsideOnce) {
  fs::create_directories(dir_ + "/x.meta");  // listed like a file, cannot be read as one
  File("y.meta", R"(/up/x/dev7 {"soilH":253})");
  SensorFileWorker w(dir_, &Db(), clock_);
  EXPECT_TRUE(w.Pass());
  EXPECT_EQ(Listing(), (std::vector<std::string>{"failed", "y.meta"}));
  EXPECT_EQ(Listing("/failed"), std::vector<std::string>{"x.meta"});
  EXPECT_EQ(Logged("moved to " + dir_ + "/failed/x.meta"), 1);
  EXPECT_TRUE(w.Pass());  // y.meta
  EXPECT_FALSE(w.Pass());
  EXPECT_EQ(Sensors().size(), 1u);
  EXPECT_EQ(Logged("moved to"), 1);
}

TEST_F(SensorFileTest, LoopSleepsOnlyWhenIdle) {
  File("a.meta", R"(/up/x/dev7 {"soilH":253})");
  sys::FakeSleeper sleeper(&clock_);
  SensorFileWorker w(dir_, &Db(), clock_);
  int passes = 0;
  RunSensorFileWorker(w, sleeper, [&] { return passes++ < 3; });
  // Pass 1 found a file (no sleep); passes 2 and 3 found none.
  EXPECT_EQ(sleeper.Calls(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(10), std::chrono::seconds(10)}));
  EXPECT_EQ(Sensors().size(), 1u);
}

TEST_F(SensorFileTest, MissingDirectoryIsLoggedAndIdle) {
  SensorFileWorker w(dir_ + "/nope", &Db(), clock_);
  EXPECT_FALSE(w.Pass());
  EXPECT_EQ(Logged("处理目录下meta文件:["), 1);
}

}  // namespace
}  // namespace service

// The record-stream road against a scratch database.
#include "sensors/sensor_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sqlet/sqlet.h"
#include "support/svcdb.h"

namespace sensors {
namespace {

using ::testing::UnorderedElementsAre;

std::string Rec(const std::string& msg, const std::string& topic = "sensor/up/x/1") {
  std::string r(8, '\0');
  r += '\x01';
  r += static_cast<char>(topic.size());
  r += static_cast<char>(msg.size() & 0xff);
  r += static_cast<char>(msg.size() >> 8);
  return r + topic + msg;
}

class SensorStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new svcdb::ServiceDb("sensors_stream"); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    Db().Exec("DELETE FROM sensor");
    Db().Exec("DELETE FROM sensor_log");
  }
  sqlet::Pool& Db() { return db_->Pool(); }

  // The column map the ingestion worker builds from an iot meta file.
  sqlet::Record Device(const std::string& zorid = "7001") {
    return sqlet::Record{{"biotope", "H1-C2-20240101"}, {"zorid", zorid}, {"network", "4g"}, {"status", 1},
                         {"created", int64_t{1714523400}}};
  }
  std::vector<sqlet::Record> Sensors() {
    std::vector<sqlet::Record> out;
    auto rows = Db().Query("SELECT name,zorid,category,type,network,biotope,props,status,created FROM sensor");
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      out.push_back(r);
      return true;
    });
    return out;
  }
  std::vector<std::string> LogProps(const std::string& zorid = "7001") {
    std::vector<std::string> out;
    auto rows = Db().Query("SELECT props FROM sensor_log WHERE zorid=?", {zorid});
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      out.push_back(r.Str("props"));
      return true;
    });
    return out;
  }

  // One delivery of `stream` for the device; each call is a delivery of its own.
  void Deliver(const std::string& stream, const sqlet::Record& device) {
    saiTongSensor(Db(), stream, device, "SaiTong", "delivery " + std::to_string(++deliveries_));
  }

  static svcdb::ServiceDb* db_;
  int deliveries_ = 0;
};

svcdb::ServiceDb* SensorStreamTest::db_ = nullptr;

TEST_F(SensorStreamTest, ThreeRecordsMakeOneSensorAndThreeReadings) {
  std::string stream = Rec(R"({"soilH":253,"soilT":"215","foo":1})") + Rec(R"({"soilT":300})") +
                       Rec(R"({"soilH":0,"sN":"12"})");
  Deliver(stream, Device());
  auto s = Sensors();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Str("zorid"), "7001");
  EXPECT_EQ(s[0].Str("category"), "SaiTong");
  EXPECT_EQ(s[0].Str("type"), "soil-sensor");
  EXPECT_EQ(s[0].Str("network"), "4g");
  EXPECT_EQ(s[0].Str("biotope"), "H1-C2-20240101");
  EXPECT_EQ(s[0].Str("status"), "1");
  EXPECT_EQ(s[0].Str("created"), "1714523400");
  EXPECT_EQ(s[0].Str("name"), "");
  // Replaced whole by the last record: the humidity of the first is gone.
  EXPECT_EQ(s[0].Str("props"), R"({"土壤氮传感器":"12","土壤湿度":0})");
  // Unknown keys dropped; scaled values are texts.
  EXPECT_THAT(LogProps(), UnorderedElementsAre(R"({"土壤温度":"21.5","土壤湿度":"25.3"})", R"({"土壤温度":"30"})",
                                               R"({"土壤氮传感器":"12","土壤湿度":0})"));
}

TEST_F(SensorStreamTest, ExistingSensorKeepsItsColumns) {
  Db().Exec("INSERT INTO sensor(name,zorid,category,type,network,props,created) VALUES "
            "('田边',7001,'SaiTong','air-sensor','nb','{\"x\":1}',5)");
  Deliver(Rec(R"({"eCap":1234})"), Device());
  auto s = Sensors();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Str("name"), "田边");
  EXPECT_EQ(s[0].Str("type"), "air-sensor");
  EXPECT_EQ(s[0].Str("network"), "nb");
  EXPECT_EQ(s[0].Str("props"), R"({"蒸发量":"12.34"})");
  EXPECT_EQ(LogProps().size(), 1u);
}

TEST_F(SensorStreamTest, UpdatedMovesWithIdenticalReadings) {
  Deliver(Rec(R"({"eCap":1234})"), Device());
  Db().Exec("UPDATE sensor SET updated='2020-01-01 00:00:00' WHERE zorid=7001");
  Deliver(Rec(R"({"eCap":1234})"), Device());  // the same readings again
  auto r = Db().QueryRow("SELECT updated > '2020-01-02' AS moved FROM sensor WHERE zorid=7001");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Int("moved"), 1);
}

TEST_F(SensorStreamTest, MessageWithoutDictionaryKeysIsStoredEmpty) {
  Deliver(Rec(R"({"foo":1})"), Device());
  auto s = Sensors();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Str("type"), "");
  EXPECT_EQ(s[0].Str("props"), "{}");
  EXPECT_THAT(LogProps(), UnorderedElementsAre("{}"));
}

// A damaged stream can never be stored whole, so nothing of it is: not even the sound
// records before the damage.
TEST_F(SensorStreamTest, DamagedStreamsStoreNothing) {
  const struct {
    const char* name;
    std::string stream;
  } cases[] = {
      {"truncated", Rec(R"({"soilH":1})") + Rec(R"({"soilH":2})").substr(0, 15)},
      {"second message not JSON", Rec(R"({"soilH":1})") + Rec(R"({"soilH":)") + Rec(R"({"soilH":3})")},
      {"second message not an object", Rec(R"({"soilH":1})") + Rec("[1]") + Rec(R"({"soilH":3})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EXPECT_THROW(Deliver(c.stream, Device()), std::runtime_error);
    EXPECT_TRUE(LogProps().empty());
    EXPECT_TRUE(Sensors().empty());
  }
}

// A delivery handled again (a redo after a crash before its files were removed) adds no
// history row; another delivery with the same readings does.
TEST_F(SensorStreamTest, RedoneDeliveryAddsNoHistory) {
  const std::string stream = Rec(R"({"soilT":300})") + Rec(R"({"soilT":301})");
  saiTongSensor(Db(), stream, Device(), "SaiTong", "meta-1");
  saiTongSensor(Db(), stream, Device(), "SaiTong", "meta-1");
  EXPECT_EQ(LogProps().size(), 2u);
  saiTongSensor(Db(), stream, Device(), "SaiTong", "meta-2");
  EXPECT_EQ(LogProps().size(), 4u);
  EXPECT_EQ(Sensors().size(), 1u);
}

TEST_F(SensorStreamTest, EmptyStreamStoresNothing) {
  Deliver("", Device());
  EXPECT_TRUE(Sensors().empty());
}

}  // namespace
}  // namespace sensors

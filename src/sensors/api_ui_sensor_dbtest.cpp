// /api/ui/sensor against a scratch database, served in-process.
#include "sensors/api_ui_sensor.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/tokens.h"
#include "ruta/json.h"
#include "sqlet/sqlet.h"
#include "support/endpoint_call.h"
#include "support/svcdb.h"
#include "sys/time.h"

namespace sensors {
namespace {

namespace json = boost::json;

// 2024-05-01 08:30:00 in Asia/Shanghai.
const sys::TimePoint kNow{std::chrono::seconds(1714523400)};

// One scratch database, one clock fixed at kNow and one login token are shared by every test of
// the suite. Each test serves its own apiSensor with that clock, so online state is measured
// against kNow and not wall time.
class SensorApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new svcdb::ServiceDb("sensors_api");
    clock_ = new sys::FakeClock(kNow);
    // Tokens are set up on the fixed clock before the token is issued, so it stays valid at kNow
    // for every test.
    base::InitTokens(clock_, false);
    token_ = base::genToken("ranger", "护林员", "web").token;
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    // Every test starts with empty sensor, sensor_log and download_log tables, so totals and
    // DownloadRows count only its own rows. The clock is installed before any request is served.
    for (const char* t : {"sensor", "sensor_log", "download_log"}) Db().Exec(std::string("DELETE FROM ") + t);
    api_.SetClock(clock_);
  }

  sqlet::Pool& Db() { return db_->Pool(); }

  // Adds a sensor whose row last changed `age` before kNow.
  void Sensor(int64_t zorid, const std::string& type, const std::string& props, std::chrono::seconds age,
              int64_t created = 1, const std::string& name = "") {
    // updated is kNow minus age, which the online check compares against; e.g. age 60 s gives
    // "2024-05-01 08:29:00". created sets list order, newest first. The name defaults to "s" plus
    // the zorid, longitude is always "116.3", and latitude is never set, so it comes back as "".
    Db().Exec("INSERT INTO sensor(name,zorid,type,props,created,updated,longitude) VALUES (?,?,?,?,?,?,?)",
              {name.empty() ? "s" + std::to_string(zorid) : name, zorid, type, props, created,
               sys::FormatDateTime(kNow - age), "116.3"});
  }
  void Reading(int64_t zorid, const std::string& props, const std::string& created) {
    // The static counter gives each reading a distinct id ("r1", "r2", ...) for the whole run,
    // since only the rows are cleared between tests.
    static int n = 0;
    Db().Exec("INSERT INTO sensor_log(id,zorid,props,created) VALUES (?,?,?,?)",
              {"r" + std::to_string(++n), zorid, props, created});
  }

  json::object Call(const std::string& method, const std::string& query, const std::string& form = "") {
    // The valid token always rides in the query string, and a form given here is sent as the body.
    // The reply must be a JSON object, or parsing throws and the test fails.
    std::string target = "/api/ui/sensor?t=" + token_ + (query.empty() ? "" : "&" + query);
    http::Response w = support::Serve(api_, method, target, form);
    status_ = w.Status();
    return json::parse(w.Body()).as_object();
  }
  json::object Get(const std::string& query) { return Call("GET", query); }

  // Returns one field, "label" or "val", of each entry in data.title, in reply order.
  static std::vector<std::string> Headings(const json::object& reply, const char* part) {
    std::vector<std::string> out;
    for (const auto& h : reply.at("data").at("title").as_array())
      out.push_back(std::string(h.at(part).as_string()));
    return out;
  }
  // Zorids are returned in reply order, which is what the paging and sort tests assert.
  static std::vector<int64_t> Zorids(const json::object& reply) {
    std::vector<int64_t> out;
    for (const auto& it : reply.at("data").at("list").as_array()) out.push_back(it.at("zorid").as_int64());
    return out;
  }
  // Counts the export requests the endpoint has recorded.
  int64_t DownloadRows() { return Db().QueryRow("SELECT count(*) n FROM download_log")->Int("n"); }

  static svcdb::ServiceDb* db_;
  static sys::FakeClock* clock_;
  static std::string token_;
  apiSensor api_;
  int status_ = 0;
};

svcdb::ServiceDb* SensorApiTest::db_ = nullptr;
sys::FakeClock* SensorApiTest::clock_ = nullptr;
std::string SensorApiTest::token_;

TEST_F(SensorApiTest, LabelsWinOverEverythingElse) {
  // An empty labels value still selects the category reply over type, export, zorid and detail,
  // and no download row is written.
  json::object r = Get("type=x&labels=&export=1&zorid=5&detail=1");
  EXPECT_EQ(ruta::WriteJson(r),
            R"({"code":200,"data":[{"label":"气象","val":"air-sensor"},{"label":"土壤","val":"soil-sensor"},)"
            R"({"label":"水质","val":"wq-sensor"}],"message":"ok"})");
  EXPECT_EQ(DownloadRows(), 0);
}

TEST_F(SensorApiTest, ExportRequests) {
  // An empty export value is no export: data is null and no row is written.
  json::object r = Get("type=x&export=");
  EXPECT_EQ(ruta::WriteJson(r), R"({"code":200,"data":null,"message":"ok"})");
  EXPECT_EQ(DownloadRows(), 0);

  // A non-empty export with zorid 42 queues one download_log row with type 2, status 0 and an
  // empty filename, read back as stored strings.
  r = Get("type=x&export=1&zorid=42");
  EXPECT_EQ(r.at("code"), 200);
  auto row = Db().QueryRow("SELECT zorid,imei,filename,type,status,tmp_dir FROM download_log");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Str("zorid"), "42");
  EXPECT_EQ(row->Str("filename"), "");
  EXPECT_EQ(row->Str("type"), "2");
  EXPECT_EQ(row->Str("status"), "0");

  // A zorid the column refuses: the failure is not reported.
  r = Get("type=x&export=1&zorid=abc");
  EXPECT_EQ(r.at("code"), 200);
  EXPECT_EQ(r.at("message"), "ok");
}

TEST_F(SensorApiTest, ListPageHeadingsAndItems) {
  const std::string props = R"({"土壤温度": 21.5, "土壤湿度": 25.3, "电池电压": 3.6, "叶面湿度": 0, "土壤盐分": "n/a"})";
  // Sensor i gets created=i, so 1012 is newest. All were updated 60 s before kNow, inside the
  // online window, hence status 1 and "08:29:00". The air sensor is left out of the soil total of
  // 12.
  for (int i = 1; i <= 12; ++i) Sensor(1000 + i, "soil-sensor", props, std::chrono::seconds(60), i);
  Sensor(2000, "air-sensor", R"({"空气温度": 20})", std::chrono::seconds(60), 99);

  json::object r = Get("type=soil-sensor");
  ASSERT_EQ(r.at("code"), 200) << ruta::WriteJson(r);
  EXPECT_EQ(r.at("message"), "ok");
  const json::object& data = r.at("data").as_object();
  EXPECT_EQ(data.at("total"), 12);
  // 4 fixed, 5 readings in byte order, then status and time: 11.
  EXPECT_EQ(Headings(r, "label"), (std::vector<std::string>{"zorid", "别名", "经度", "纬度", "叶面湿度", "土壤温度",
                                                            "土壤湿度", "土壤盐分", "电池电压", "状态", "更新时间"}));
  EXPECT_EQ(Headings(r, "val"), (std::vector<std::string>{"zorid", "name", "longitude", "latitude", "叶面湿度",
                                                          "土壤温度", "土壤湿度", "土壤盐分", "电池电压", "status",
                                                          "updated"}));
  // Newest first, 10 per page; members in byte order of their keys.
  EXPECT_EQ(Zorids(r), (std::vector<int64_t>{1012, 1011, 1010, 1009, 1008, 1007, 1006, 1005, 1004, 1003}));
  // Props are copied as given: numbers stay numbers and "n/a" stays a string. Latitude is ""
  // because Sensor never sets it.
  EXPECT_EQ(ruta::WriteJson(data.at("list").at(0)),
            R"({"latitude":"","longitude":"116.3","name":"s1012","status":1,"updated":"2024-05-01 08:29:00",)"
            R"("zorid":1012,"叶面湿度":0,"土壤温度":21.5,"土壤湿度":25.3,"土壤盐分":"n/a","电池电压":3.6})");

  // Page 2 with limit 5 skips 1012..1008 and returns the next five, while total still counts all
  // 12 matching rows.
  r = Get("type=soil-sensor&page=2&limit=5");
  EXPECT_EQ(Zorids(r), (std::vector<int64_t>{1007, 1006, 1005, 1004, 1003}));
  EXPECT_EQ(r.at("data").at("total"), 12);

  // A type with no sensors still gets the six fixed headings, total 0 and an empty list.
  r = Get("type=wq-sensor");
  EXPECT_EQ(ruta::WriteJson(r.at("data")),
            R"({"title":[{"label":"zorid","val":"zorid"},{"label":"别名","val":"name"},{"label":"经度","val":"longitude"},)"
            R"({"label":"纬度","val":"latitude"},{"label":"状态","val":"status"},{"label":"更新时间","val":"updated"}],)"
            R"("total":0,"list":[]})");
}

TEST_F(SensorApiTest, StatusFilter) {
  // Ages straddle kSensorOnlineSec: an age equal to it is still online, one second more is not.
  // created values 2, 1, 0, -1 fix the list order as 2, 1, 3, 4.
  Sensor(1, "air-sensor", "{}", std::chrono::seconds(3 * 3600));  // offline
  Sensor(2, "air-sensor", "{}", std::chrono::seconds(3600), 2);   // online
  Sensor(3, "air-sensor", "{}", std::chrono::seconds(kSensorOnlineSec), 0);      // online, at the limit
  Sensor(4, "air-sensor", "{}", std::chrono::seconds(kSensorOnlineSec + 1), -1);  // offline
  // status=0 keeps offline sensors and status=1 online ones. An empty or non-numeric value gives
  // the online set, and "0,1" gives all four, as no filter does.
  const struct {
    const char* query;
    std::vector<int64_t> zorids;
  } cases[] = {
      {"", {2, 1, 3, 4}},  {"&status=0", {1, 4}},   {"&status=1", {2, 3}},
      {"&status=x", {2, 3}}, {"&status=0,1", {2, 1, 3, 4}}, {"&status=", {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    json::object r = Get(std::string("type=air-sensor") + c.query);
    EXPECT_EQ(Zorids(r), c.zorids);
    EXPECT_EQ(r.at("data").at("total"), static_cast<int64_t>(c.zorids.size()));
  }
  json::object all = Get("type=air-sensor");
  // These follow the list order 2, 1, 3, 4: online, offline, online, offline.
  const std::vector<int64_t> want_status = {1, 0, 1, 0};
  for (size_t i = 0; i < want_status.size(); ++i) {
    EXPECT_EQ(all.at("data").at("list").at(i).at("status"), want_status[i]) << i;
  }
}

TEST_F(SensorApiTest, ZoridFilterAndOtherTypes) {
  Sensor(123, "soil-sensor", "{}", std::chrono::seconds(0));
  Sensor(124, "soil-sensor", "{}", std::chrono::seconds(0), 2);
  Sensor(77, "gadget", "[1]", std::chrono::seconds(0));  // never decoded
  Sensor(78, "gadget", "{}", std::chrono::seconds(0));
  // Gadget rows count toward total but are never listed, whatever their props. An empty zorid is
  // no filter, and detail without a zorid falls back to the list.
  const struct {
    const char* query;
    std::vector<int64_t> zorids;
    int64_t total;
  } cases[] = {
      {"type=soil-sensor&zorid=123", {123}, 1},
      {"type=soil-sensor&zorid=12%25", {}, 0},  // LIKE '12%' and = '12%' (read as 12): no sensor 12
      {"type=soil-sensor&zorid=", {124, 123}, 2},
      {"type=gadget&zorid=78", {}, 1},          // counted, never listed
      {"type=soil-sensor&detail=1", {124, 123}, 2},  // detail without zorid: the list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    json::object r = Get(c.query);
    ASSERT_EQ(r.at("code"), 200) << ruta::WriteJson(r);
    EXPECT_EQ(Zorids(r), c.zorids);
    EXPECT_EQ(r.at("data").at("total"), c.total);
  }
  // With sensor 12 present, only it satisfies both the prefix and the equality match; 123 and 124
  // match the prefix alone.
  Sensor(12, "soil-sensor", "{}", std::chrono::seconds(0));
  EXPECT_EQ(Zorids(Get("type=soil-sensor&zorid=12%25")), std::vector<int64_t>{12});
}

// Null, array, empty and SQL NULL props neither fail the page nor drop the row. Every item keeps
// its fixed fields and online status, and only sensor 1 gains a reading field.
TEST_F(SensorApiTest, OddPropsDoNotFailThePage) {
  Sensor(1, "soil-sensor", R"({"土壤温度": 21.5})", std::chrono::seconds(0), 1);
  Sensor(2, "soil-sensor", "null", std::chrono::seconds(0), 2);
  Sensor(3, "soil-sensor", "[1,2]", std::chrono::seconds(0), 3);
  Sensor(4, "soil-sensor", "{}", std::chrono::seconds(0), 4);
  // Setting updated to itself keeps it at kNow, so the row stays online and only props changes.
  Db().Exec("UPDATE sensor SET props=NULL, updated=updated WHERE zorid=4");
  json::object r = Get("type=soil-sensor");
  ASSERT_EQ(r.at("code"), 200) << ruta::WriteJson(r);
  EXPECT_EQ(Zorids(r), (std::vector<int64_t>{4, 3, 2, 1}));
  for (const auto& item : r.at("data").at("list").as_array()) {
    SCOPED_TRACE(ruta::WriteJson(item));
    const int64_t zorid = item.at("zorid").as_int64();
    EXPECT_EQ(item.at("name").as_string(), "s" + std::to_string(zorid));
    EXPECT_EQ(item.at("longitude"), "116.3");
    EXPECT_EQ(item.at("status"), 1);
    EXPECT_EQ(item.as_object().contains("土壤温度"), zorid == 1);
  }

  // The same for the readings of one sensor.
  Reading(1, "null", "2024-05-01 08:00:00");
  Reading(1, R"({"水温": "22"})", "2024-05-01 08:10:00");
  r = Get("type=any&zorid=1&detail=1");
  ASSERT_EQ(r.at("code"), 200) << ruta::WriteJson(r);
  EXPECT_EQ(ruta::WriteJson(r.at("data").at("list")),
            R"([{"created":"2024-05-01 08:10:00","水温":"22"},{"created":"2024-05-01 08:00:00"}])");
}

TEST_F(SensorApiTest, ReadingHistory) {
  Sensor(5, "wq-sensor", "{}", std::chrono::seconds(0));
  Reading(5, R"({"水温": "21.5", "液位": 3})", "2024-05-01 08:00:00");
  Reading(5, R"({"水温": "22"})", "2024-05-01 08:10:00");
  Reading(5, R"({"浊度": "0.5"})", "2024-05-01 07:00:00");
  Reading(6, R"({"x": 1})", "2024-05-01 09:00:00");

  // Only sensor 5's readings are used, newest first; sensor 6's are not. total counts all three
  // while the page holds two. The headings are created plus the keys found on this page, so page 2
  // shows only its own key.
  json::object r = Get("type=any&zorid=5&detail=1&limit=2");
  ASSERT_EQ(r.at("code"), 200) << ruta::WriteJson(r);
  EXPECT_EQ(ruta::WriteJson(r.at("data")),
            R"({"title":[{"label":"更新时间","val":"created"},{"label":"水温","val":"水温"},{"label":"液位","val":"液位"}],)"
            R"("total":3,"list":[{"created":"2024-05-01 08:10:00","水温":"22"},)"
            R"({"created":"2024-05-01 08:00:00","水温":"21.5","液位":3}]})");

  r = Get("type=any&zorid=5&detail=1&limit=2&page=2");
  EXPECT_EQ(r.at("data").at("list").as_array().size(), 1u);
  EXPECT_EQ(Headings(r, "val"), (std::vector<std::string>{"created", "浊度"}));

  // An unknown sensor is refused with 403, not given an empty list.
  r = Get("type=any&zorid=9&detail=1");
  EXPECT_EQ(ruta::WriteJson(r), R"({"code":403,"data":null,"message":"详情信息不存在"})");

  // A sensor of another type: rows counted, none shown.
  Sensor(6, "gadget", "{}", std::chrono::seconds(0));
  r = Get("type=any&zorid=6&detail=1");
  EXPECT_EQ(r.at("data").at("total"), 1);
  EXPECT_TRUE(r.at("data").at("list").as_array().empty());
}

TEST_F(SensorApiTest, Edit) {
  Sensor(5, "soil-sensor", "{}", std::chrono::seconds(0), 1, "old");
  // Snapshot of the editable columns plus updated, compared whole, so a refused edit that changed
  // any of them would show.
  auto row = [&] { return *Db().QueryRow("SELECT name,longitude,latitude,updated FROM sensor WHERE zorid=5"); };
  const sqlet::Record before = row();

  const struct {
    const char* name;
    const char* form;
    const char* reply;
  } refused[] = {
      {"no zorid", "type=x&name=n", R"({"code":400,"data":null,"message":"缺少zorid参数"})"},
      {"unknown sensor", "type=x&zorid=6&name=n", R"({"code":403,"data":null,"message":"当前设备信息不存在"})"},
      {"no fields", "type=x&zorid=5", R"({"code":200,"data":null,"message":"ok"})"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Each of these forms leaves the row as it was: a missing zorid gives 400, an unknown zorid
    // 403, and a zorid with nothing to change replies ok without writing.
    EXPECT_EQ(ruta::WriteJson(Call("POST", "", std::string("t=") + token_ + "&" + c.form)), c.reply);
    EXPECT_EQ(row(), before);
  }

  // The percent-encoded name is stored decoded. Only the fields sent change, so longitude keeps
  // 116.3 while latitude is set.
  json::object r = Call("POST", "", "t=" + token_ + "&type=x&zorid=5&name=" + "%E7%94%B0%E8%BE%B9" + "&latitude=39.9");
  EXPECT_EQ(ruta::WriteJson(r), R"({"code":200,"data":null,"message":"ok"})");
  sqlet::Record after = row();
  EXPECT_EQ(after.Str("name"), "田边");
  EXPECT_EQ(after.Str("longitude"), "116.3");
  EXPECT_EQ(after.Str("latitude"), "39.9");

  // Name and position are POST arguments only: a GET never edits.
  Get("type=soil-sensor&zorid=5&name=x");
  EXPECT_EQ(row().Str("name"), "田边");

  // A value the column cannot hold: refused with 403.
  r = Call("POST", "", "t=" + token_ + "&type=x&zorid=5&name=" + std::string(101, 'n'));
  EXPECT_EQ(ruta::WriteJson(r), R"({"code":403,"data":null,"message":"保存数据失败"})");
}

TEST_F(SensorApiTest, OtherMethodsAndTokens) {
  // Methods other than GET and POST get code 0 with data "data".
  EXPECT_EQ(ruta::WriteJson(Call("DELETE", "type=x")), R"({"code":0,"data":"data","message":"ok"})");

  // Served directly, since Call always adds the valid token; a bad token gives 401 as both HTTP
  // status and code, even for labels.
  http::Response w = support::Serve(api_, "GET", "/api/ui/sensor?t=nope&type=x&labels=1");
  EXPECT_EQ(w.Status(), 401);
  EXPECT_EQ(json::parse(w.Body()).at("code"), 401);
}

}  // namespace
}  // namespace sensors

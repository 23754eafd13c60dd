// The alert pass and the webhook deliveries against a scratch database, with a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <boost/json/parse.hpp>

#include "alerts/alert_pass.h"
#include "alerts/alert_workers.h"
#include "alerts/api_ui_alert.h"
#include "alerts/api_ui_map.h"
#include "alerts/webhook.h"
#include "base/tokens.h"
#include "common/worker.h"
#include "ruta/json.h"
#include "ruta/request_for_test.h"
#include "sqlet/sqlet.h"
#include "support/svcdb.h"
#include "sys/crypto.h"
#include "sys/time.h"

namespace alerts {
namespace {

namespace json = boost::json;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// 2024-05-01 08:30:00 in Asia/Shanghai.
const sys::TimePoint kStart{std::chrono::seconds(1714523400)};

int64_t Ms(sys::TimePoint t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

class AlertsDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new svcdb::ServiceDb("alerts"); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    for (const char* t : {"alert", "alert_delivery", "device", "sensor"}) Db().Exec(std::string("DELETE FROM ") + t);
    settings_ = Settings{};
  }
  sqlet::Pool& Db() { return db_->Pool(); }

  // A device of type kind whose last report was `age` before now, with props members.
  void Device(int64_t zorid, const std::string& kind, sys::TimePoint now, std::chrono::milliseconds age,
              const std::string& extra = "") {
    std::string props = R"({"type":")" + kind + R"(","name":"dev )" + std::to_string(zorid) + "\"" +
                        (extra.empty() ? "" : "," + extra) + "}";
    Db().Exec("INSERT INTO device(zorid,props,updated) VALUES(?,?,?) ON DUPLICATE KEY UPDATE props=VALUES(props), "
              "updated=VALUES(updated)",
              {zorid, props, Ms(now) - age.count()});
  }
  void Sensor(int64_t zorid, const std::string& type, sys::TimePoint now, std::chrono::seconds age) {
    Db().Exec("INSERT INTO sensor(name,zorid,type,created,updated) VALUES(?,?,?,1,?) ON DUPLICATE KEY UPDATE "
              "updated=VALUES(updated)",
              {"s" + std::to_string(zorid), zorid, type, sys::FormatDateTime(now - age)});
  }

  struct Row {
    int64_t id;
    std::string kind, condition, state, cleared;
    bool operator<(const Row& o) const { return id < o.id; }
  };
  std::vector<Row> Alerts() {
    std::vector<Row> out;
    sqlet::Rows rows = Db().Query("SELECT id,device_kind,zorid,`condition`,state,cleared FROM alert ORDER BY id");
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      const sqlet::Value* cleared = r.Find("cleared");
      out.push_back({r.Int("id"), r.Str("device_kind") + ":" + r.Str("zorid"), r.Str("condition"), r.Str("state"),
                     cleared && !cleared->IsNull() ? sys::FormatDateTime(r.Time("cleared")) : ""});
      return true;
    });
    return out;
  }
  int64_t Count(const std::string& sql) { return Db().QueryRow(sql)->Int("n"); }

  static svcdb::ServiceDb* db_;
  Settings settings_;
};
svcdb::ServiceDb* AlertsDbTest::db_ = nullptr;

TEST_F(AlertsDbTest, EachConditionOfTheListRulesOpensOneAlert) {
  const sys::TimePoint now = kStart;
  // Each device sits just past (or just inside) a limit of the lists' health rules.
  Device(1, "camera", now, hours(48) + std::chrono::milliseconds(1));  // offline
  Device(2, "camera", now, hours(48));                                  // at the limit: online
  Device(3, "camera", now, hours(1), R"("power":"9")");                 // battery low
  Device(4, "camera", now, hours(1), R"("power":"10","diskCap":"2097152","diskUsed":"1048577")");  // storage low
  Device(5, "camera", now, hours(49), R"("power":"3")");                // offline and battery low: both
  Device(6, "station", now, hours(50) + std::chrono::milliseconds(1));  // offline
  Device(7, "station", now, hours(50));                                 // at the limit: online
  Device(8, "vidcam", now, hours(500));                                 // not watched
  Sensor(9, "air-sensor", now, seconds(7201));                          // offline
  Sensor(10, "soil-sensor", now, seconds(7200));                        // at the limit: online
  Sensor(11, "other", now, hours(500));                                 // not a sensor category

  EXPECT_EQ(AlertPass(Db(), now, settings_), (PassCounts{7, 0, 0}));
  std::multiset<std::string> got;
  for (const Row& r : Alerts()) {
    EXPECT_EQ(r.state, "open");
    EXPECT_EQ(r.cleared, "");
    got.insert(r.kind + " " + r.condition);
  }
  const std::multiset<std::string> want = {"camera:1 camera_offline", "camera:3 battery_low",   "camera:4 storage_low",
                                           "camera:5 camera_offline", "camera:5 battery_low",   "station:6 station_offline",
                                           "sensor:9 sensor_offline"};
  EXPECT_EQ(got, want);
  // The device's alias travels with the alert.
  EXPECT_EQ(Db().QueryRow("SELECT name FROM alert WHERE zorid=6")->Str("name"), "dev 6");

  // Nothing changed: the next pass opens nothing more.
  EXPECT_EQ(AlertPass(Db(), now, settings_), (PassCounts{}));
  EXPECT_EQ(Alerts().size(), 7u);
  // A minute on, the three devices that sat exactly at their limits are past them.
  EXPECT_EQ(AlertPass(Db(), now + minutes(1), settings_), (PassCounts{3, 0, 0}));
}

TEST_F(AlertsDbTest, OpenClearQuietReopenAndNewAfterTheQuietPeriod) {
  settings_.quiet_period = minutes(30);
  sys::TimePoint now = kStart;
  Device(1, "camera", now, hours(49));
  ASSERT_EQ(AlertPass(Db(), now, settings_), (PassCounts{1, 0, 0}));
  const int64_t first = Alerts().at(0).id;

  // Still offline an hour later: no second alert.
  now += hours(1);
  EXPECT_EQ(AlertPass(Db(), now, settings_), (PassCounts{}));

  // It reports: the alert clears.
  Device(1, "camera", now, minutes(0));
  EXPECT_EQ(AlertPass(Db(), now, settings_), (PassCounts{0, 0, 1}));
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(Alerts()[0].state, "cleared");
  EXPECT_EQ(Alerts()[0].cleared, sys::FormatDateTime(now));

  // Offline again 29 minutes later (its report moved back past the limit): within the quiet
  // period the same alert reopens, no new row.
  now += minutes(29);
  Device(1, "camera", now, hours(49));
  EXPECT_EQ(AlertPass(Db(), now, settings_), (PassCounts{0, 1, 0}));
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(Alerts()[0].id, first);
  EXPECT_EQ(Alerts()[0].state, "open");
  EXPECT_EQ(Alerts()[0].cleared, "");

  // Clears again; back 31 minutes later, past the quiet period: a new alert.
  Device(1, "camera", now, minutes(0));
  EXPECT_EQ(AlertPass(Db(), now, settings_), (PassCounts{0, 0, 1}));
  now += minutes(31);
  Device(1, "camera", now, hours(49));
  EXPECT_EQ(AlertPass(Db(), now, settings_), (PassCounts{1, 0, 0}));
  std::vector<Row> rows = Alerts();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state, "cleared");
  EXPECT_EQ(rows[1].state, "open");
  EXPECT_NE(rows[1].id, first);
}

TEST_F(AlertsDbTest, AcknowledgedAlertIsNotReopenedAndClearsWhenTheDeviceIsGone) {
  sys::TimePoint now = kStart;
  Sensor(9, "wq-sensor", now, hours(3));
  ASSERT_EQ(AlertPass(Db(), now, settings_), (PassCounts{1, 0, 0}));
  Db().Exec("UPDATE alert SET state='acknowledged', acknowledged_by='ranger', acknowledged_at=?",
            {sys::FormatDateTime(now)});
  EXPECT_EQ(AlertPass(Db(), now + minutes(5), settings_), (PassCounts{}));
  EXPECT_EQ(Alerts().at(0).state, "acknowledged");

  Db().Exec("DELETE FROM sensor");
  EXPECT_EQ(AlertPass(Db(), now + minutes(6), settings_), (PassCounts{0, 0, 1}));
  EXPECT_EQ(Alerts().at(0).state, "cleared");
  EXPECT_EQ(Db().QueryRow("SELECT acknowledged_by FROM alert")->Str("acknowledged_by"), "ranger");
}

TEST_F(AlertsDbTest, TheTableHoldsAtMostOneUnclearedAlertPerCondition) {
  // A second process (or a redo) inserting the same open condition is refused by the table.
  Db().Exec("INSERT INTO alert(device_kind,zorid,`condition`,opened) VALUES('camera',1,'camera_offline',?)",
            {sys::FormatDateTime(kStart)});
  EXPECT_THROW(Db().Exec("INSERT INTO alert(device_kind,zorid,`condition`,opened) VALUES('camera',1,'camera_offline',?)",
                         {sys::FormatDateTime(kStart)}),
               std::exception);
  // The pass finds the open row and adds nothing.
  Device(1, "camera", kStart, hours(49));
  EXPECT_EQ(AlertPass(Db(), kStart, settings_), (PassCounts{}));
  EXPECT_EQ(Count("SELECT count(*) AS n FROM alert"), 1);
}

// A webhook receiver the test switches off and on; it records every post it answered 2xx.
class Receiver {
 public:
  struct Post {
    std::string url, body;
    http::Headers headers;
  };
  void SetUp(const std::string& url, bool up) {
    std::lock_guard<std::mutex> lock(mu_);
    up_[url] = up;
  }
  PostFn Fn() {
    return [this](const std::string& url, const std::string& body, const http::Headers& h) {
      std::lock_guard<std::mutex> lock(mu_);
      ++attempts_[url];
      if (!up_[url]) throw std::runtime_error("connection refused");
      got_.push_back({url, body, h});
      return 200;
    };
  }
  std::vector<Post> Got(const std::string& url) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Post> out;
    for (const Post& p : got_)
      if (p.url == url) out.push_back(p);
    return out;
  }
  int Attempts(const std::string& url) {
    std::lock_guard<std::mutex> lock(mu_);
    return attempts_[url];
  }

 private:
  std::mutex mu_;  // guards the members below
  std::map<std::string, bool> up_;
  std::map<std::string, int> attempts_;
  std::vector<Post> got_;
};

TEST_F(AlertsDbTest, ReceiverDownTenMinutesGetsEveryAlertOnceInOrderAndHoldsNoOtherEndpoint) {
  const std::string dead = "http://dead.example/hook", live = "http://live.example/hook";
  settings_.webhooks = {{dead, ""}, {live, "k"}};
  Receiver rx;
  rx.SetUp(dead, false);
  rx.SetUp(live, true);
  sys::FakeClock clock(kStart);
  sys::FakeSleeper sleeper(&clock);

  // Three alerts open, one clears: four changes, queued for both endpoints.
  Device(1, "camera", kStart, hours(49));
  Device(2, "station", kStart, hours(51));
  Sensor(3, "air-sensor", kStart, hours(3));
  ASSERT_EQ(AlertPass(Db(), kStart, settings_), (PassCounts{3, 0, 0}));
  Device(2, "station", kStart, minutes(0));
  ASSERT_EQ(AlertPass(Db(), kStart, settings_), (PassCounts{0, 0, 1}));
  EXPECT_EQ(Count("SELECT count(*) AS n FROM alert_delivery"), 8);

  // Ten minutes of delivery passes every 5 s with the dead endpoint down.
  std::unique_ptr<common::WorkerLoop> loop = MakeDeliveryLoop(Db(), settings_, rx.Fn(), clock, sleeper);
  loop->Run(120);
  EXPECT_EQ(rx.Got(live).size(), 4u);
  EXPECT_TRUE(rx.Got(dead).empty());
  // One attempt per back-off step, not one per pass (120): at 0, 10, 30, 70, 150 and 310 s;
  // the next would be at 610 s.
  EXPECT_EQ(rx.Attempts(dead), 6);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM alert_delivery"), 4);

  // Back up: within one back-off step every alert arrives once, in the order of the changes.
  rx.SetUp(dead, true);
  loop->Run(62);
  std::vector<Receiver::Post> got = rx.Got(dead);
  ASSERT_EQ(got.size(), 4u);
  std::vector<std::string> seen;
  for (const Receiver::Post& p : got) {
    json::object b = json::parse(p.body).as_object();
    seen.push_back(std::string(b["event"].as_string()) + " " + std::string(b["alert"].at("condition").as_string()));
    EXPECT_FALSE(p.headers.Has("X-Ranvel-Signature"));  // no secret for this endpoint
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"opened camera_offline", "opened station_offline", "opened sensor_offline",
                                            "cleared station_offline"}));
  EXPECT_EQ(Count("SELECT count(*) AS n FROM alert_delivery"), 0);
  loop->Run(10);
  EXPECT_EQ(rx.Got(dead).size(), 4u);
  EXPECT_EQ(rx.Got(live).size(), 4u);
}

TEST_F(AlertsDbTest, PendingDeliveriesSurviveARestartWithTheirIdsAndSignedBodies) {
  const std::string url = "http://ops.example/hook";
  settings_.webhooks = {{url, "s3cret"}};
  Device(1, "camera", kStart, hours(49));
  ASSERT_EQ(AlertPass(Db(), kStart, settings_), (PassCounts{1, 0, 0}));
  const int64_t alert_id = Alerts().at(0).id;

  // The first process tries once and dies with the delivery pending.
  Receiver down;
  down.SetUp(url, false);
  DeliveryCounts c = DeliveryPass(Db(), kStart, settings_, down.Fn());
  EXPECT_EQ(c.failed, 1);
  auto pending = Db().QueryRow("SELECT id, attempts, next_at, last_error FROM alert_delivery");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Int("attempts"), 1);
  EXPECT_EQ(pending->Int("next_at"), Ms(kStart) + 10000);
  EXPECT_NE(pending->Str("last_error").find("connection refused"), std::string::npos);

  // A new process with the same settings: nothing before the back-off ends, then one post.
  Receiver up;
  up.SetUp(url, true);
  EXPECT_EQ(DeliveryPass(Db(), kStart + seconds(9), settings_, up.Fn()).delivered, 0);
  EXPECT_EQ(DeliveryPass(Db(), kStart + seconds(10), settings_, up.Fn()).delivered, 1);
  std::vector<Receiver::Post> got = up.Got(url);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers.Get("X-Ranvel-Signature"), sys::HmacSha256Hex("s3cret", got[0].body));
  // The retry is stamped with its own time, not the first attempt's, and V2 signs that stamp.
  const std::string ts = std::to_string(std::chrono::duration_cast<seconds>((kStart + seconds(10)).time_since_epoch()).count());
  EXPECT_EQ(got[0].headers.Get("X-Ranvel-Timestamp"), ts);
  EXPECT_EQ(got[0].headers.Get("X-Ranvel-Signature-V2"), sys::HmacSha256Hex("s3cret", ts + "." + got[0].body));
  EXPECT_EQ(got[0].headers.Get("X-Ranvel-Delivery"), pending->Str("id"));
  EXPECT_EQ(got[0].headers.Get("X-Ranvel-Event"), "opened");
  json::object body = json::parse(got[0].body).as_object();
  EXPECT_EQ(body["alert"].at("id").as_int64(), alert_id);
  EXPECT_EQ(body["alert"].at("zorid").as_string(), "1");
  EXPECT_EQ(body["alert"].at("state").as_string(), "open");
}

TEST_F(AlertsDbTest, AnEndpointTheOutboundRuleRefusesKeepsItsRowsPendingWithoutAnAttempt) {
  // A loopback endpoint under the default rule: the real poster refuses it before any socket.
  const std::string url = "http://127.0.0.1:9/hook";
  settings_.webhooks = {{url, ""}};
  Device(1, "camera", kStart, hours(49));
  ASSERT_EQ(AlertPass(Db(), kStart, settings_), (PassCounts{1, 0, 0}));
  PostFn strict = HttpPoster(milliseconds(2000), http::OutboundRule{});
  DeliveryCounts c = DeliveryPass(Db(), kStart, settings_, strict);
  EXPECT_EQ(c.refused, 1);
  EXPECT_EQ(c.failed, 0);
  EXPECT_EQ(c.delivered, 0);
  auto held = Db().QueryRow("SELECT attempts, next_at, last_error FROM alert_delivery");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Int("attempts"), 0);
  EXPECT_EQ(held->Int("next_at"), Ms(kStart) + 300000);
  EXPECT_NE(held->Str("last_error").find("loopback address"), std::string::npos) << held->Str("last_error");
  // Held, never given up: many later passes while refused leave it in place.
  for (int i = 1; i <= 5; ++i) DeliveryPass(Db(), kStart + minutes(5 * i), settings_, strict);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM alert_delivery WHERE attempts=0"), 1);
  // Once the endpoint may be reached (here: a poster that reaches it), it is delivered.
  Receiver rx;
  rx.SetUp(url, true);
  EXPECT_EQ(DeliveryPass(Db(), kStart + minutes(30), settings_, rx.Fn()).delivered, 1);
  EXPECT_EQ(rx.Attempts(url), 1);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM alert_delivery"), 0);
}

TEST_F(AlertsDbTest, DeliveriesOfAnEndpointNoLongerConfiguredAreDropped) {
  settings_.webhooks = {{"http://old.example/hook", ""}};
  Device(1, "camera", kStart, hours(49));
  ASSERT_EQ(AlertPass(Db(), kStart, settings_), (PassCounts{1, 0, 0}));
  Settings now_configured;  // the endpoint was removed from the configuration
  Receiver rx;
  DeliveryCounts c = DeliveryPass(Db(), kStart, now_configured, rx.Fn());
  EXPECT_EQ(c.dropped, 1);
  EXPECT_EQ(rx.Attempts("http://old.example/hook"), 0);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM alert_delivery"), 0);
}

class AlertApiTest : public AlertsDbTest {
 protected:
  void SetUp() override {
    AlertsDbTest::SetUp();
    clock_.Set(kStart);
    base::InitTokens(&clock_, false);
    token_ = base::genToken("ranger", "护林员", "web").token;
    alert_.SetClock(&clock_);
    map_.SetClock(&clock_);
  }
  json::object Call(ruta::Parser& api, const std::string& method, const std::string& route, const std::string& query,
                    const std::string& form = "") {
    std::string target = route + "?t=" + token_ + (query.empty() ? "" : "&" + query);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!form.empty()) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    http::Request r = ruta::testing::MakeRequest(method, target, headers, form);
    http::Response w;
    if (&api == &alert_) alert_.ServeHTTP(w, r);
    else map_.ServeHTTP(w, r);
    return json::parse(w.Body()).as_object();
  }
  json::object Alerts(const std::string& query) { return Call(alert_, "GET", "/api/ui/alert", query); }
  static std::vector<std::string> Keys(const json::object& reply) {
    std::vector<std::string> out;
    for (const auto& a : reply.at("data").at("list").as_array())
      out.push_back(std::string(a.at("zorid").as_string()) + " " + std::string(a.at("condition").as_string()) + " " +
                    std::string(a.at("state").as_string()));
    return out;
  }

  sys::FakeClock clock_{kStart};
  std::string token_;
  apiAlert alert_;
  apiMap map_;
};

TEST_F(AlertApiTest, ListFiltersPagesCountsAndAcknowledges) {
  // Opened a minute apart, so the newest-first order is fixed: 1, 2, 3 (oldest) ... 
  Device(3, "station", kStart, hours(51));
  AlertPass(Db(), kStart, settings_);
  Device(2, "camera", kStart, hours(1), R"("power":"5")");
  AlertPass(Db(), kStart + minutes(1), settings_);
  Device(1, "camera", kStart, hours(49));
  Sensor(10, "air-sensor", kStart, hours(3));
  AlertPass(Db(), kStart + minutes(2), settings_);
  Device(3, "station", kStart + minutes(3), minutes(0));
  AlertPass(Db(), kStart + minutes(3), settings_);  // the station's alert clears

  struct Case {
    std::string query;
    int64_t total;
    std::vector<std::string> keys;
  } cases[] = {
      {"", 4, {"1 camera_offline open", "10 sensor_offline open", "2 battery_low open", "3 station_offline cleared"}},
      {"state=open", 3, {"1 camera_offline open", "10 sensor_offline open", "2 battery_low open"}},
      {"state=cleared,open&kind=station,sensor", 2, {"10 sensor_offline open", "3 station_offline cleared"}},
      {"condition=battery_low", 1, {"2 battery_low open"}},
      {"kind=camera&zorid=1", 1, {"1 camera_offline open"}},
      {"zorid=1%25", 2, {"1 camera_offline open", "10 sensor_offline open"}},
      {"state=nonsense", 0, {}},
      {"limit=2&page=2", 4, {"2 battery_low open", "3 station_offline cleared"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    json::object reply = Alerts(c.query);
    EXPECT_EQ(reply.at("code").as_int64(), 200);
    EXPECT_EQ(reply.at("data").at("total").as_int64(), c.total);
    std::vector<std::string> keys = Keys(reply);
    // Same-time alerts (camera 1 and sensor 10) come in id order descending; compare as sets
    // where the order is not fixed.
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> want = c.keys;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
  }
  EXPECT_EQ(Alerts("count=1").at("data").at("open").as_int64(), 3);

  // Acknowledge the battery alert: the user and time are recorded, the badge drops by one, and
  // a second acknowledgement changes nothing.
  int64_t id = Db().QueryRow("SELECT id FROM alert WHERE `condition`='battery_low'")->Int("id");
  clock_.Set(kStart + minutes(10));
  json::object ack = Call(alert_, "POST", "/api/ui/alert", "", "id=" + std::to_string(id));
  EXPECT_EQ(ack.at("code").as_int64(), 200);
  EXPECT_EQ(ack.at("data").at("state").as_string(), "acknowledged");
  EXPECT_EQ(ack.at("data").at("acknowledged_by").as_string(), "ranger");
  EXPECT_EQ(ack.at("data").at("acknowledged_at").as_string(), sys::FormatDateTime(kStart + minutes(10)));
  EXPECT_EQ(Alerts("count=1").at("data").at("open").as_int64(), 2);
  clock_.Set(kStart + minutes(20));
  json::object again = Call(alert_, "POST", "/api/ui/alert", "", "id=" + std::to_string(id));
  EXPECT_EQ(again.at("data").at("acknowledged_at").as_string(), sys::FormatDateTime(kStart + minutes(10)));

  // The pass leaves the acknowledged alert alone while its condition holds.
  EXPECT_EQ(AlertPass(Db(), kStart + minutes(21), settings_), (PassCounts{}));
  EXPECT_EQ(Alerts("state=acknowledged").at("data").at("total").as_int64(), 1);

  EXPECT_EQ(Call(alert_, "POST", "/api/ui/alert", "", "").at("code").as_int64(), 400);
  EXPECT_EQ(Call(alert_, "POST", "/api/ui/alert", "", "id=999999").at("code").as_int64(), 403);
  EXPECT_EQ(Call(alert_, "PUT", "/api/ui/alert", "").at("code").as_int64(), 405);
}

TEST_F(AlertApiTest, TheTokenIsRequired) {
  token_ = "not-a-token";
  EXPECT_EQ(Alerts("").at("code").as_int64(), 401);
  EXPECT_EQ(Call(map_, "GET", "/api/ui/map", "").at("code").as_int64(), 401);
}

TEST_F(AlertApiTest, MapSplitsPlacedFromUnplacedWithHealthAndTiles) {
  map_.SetTiles({"https://tile.example/{z}/{x}/{y}.png", "© tiles"});
  Device(1, "camera", kStart, hours(49), R"("longitude":"116.5","latitude":"39.9")");
  Device(2, "station", kStart, hours(1), R"("longitude":116.25,"latitude":40)");
  Device(3, "camera", kStart, hours(1), R"("longitude":"","latitude":"")");
  Device(4, "camera", kStart, hours(1), R"("longitude":"0","latitude":"0")");
  Device(5, "camera", kStart, hours(1), R"("longitude":"200","latitude":"10")");
  Db().Exec("INSERT INTO sensor(name,zorid,type,created,updated,longitude,latitude) VALUES('s',9,'air-sensor',1,?,"
            "'116.4','39.8')",
            {sys::FormatDateTime(kStart - hours(3))});
  json::object reply = Call(map_, "GET", "/api/ui/map", "");
  ASSERT_EQ(reply.at("code").as_int64(), 200);
  const json::object& data = reply.at("data").as_object();
  EXPECT_EQ(data.at("tiles").at("url").as_string(), "https://tile.example/{z}/{x}/{y}.png");
  EXPECT_EQ(data.at("tiles").at("attribution").as_string(), "© tiles");
  std::vector<std::string> placed, unplaced;
  for (const auto& d : data.at("placed").as_array())
    placed.push_back(std::string(d.at("kind").as_string()) + ":" + std::string(d.at("zorid").as_string()) + " " +
                     std::string(d.at("health").as_string()) + " " +
                     ruta::WriteJson(d.at("longitude")) + "," + ruta::WriteJson(d.at("latitude")));
  for (const auto& d : data.at("unplaced").as_array()) unplaced.push_back(std::string(d.at("zorid").as_string()));
  EXPECT_EQ(placed, (std::vector<std::string>{"camera:1 alert 116.5,39.9", "station:2 ok 116.25,40",
                                              "sensor:9 alert 116.4,39.8"}));
  EXPECT_EQ(unplaced, (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(data.at("placed").at(0).at("conditions").at(0).as_string(), "camera_offline");
}

}  // namespace
}  // namespace alerts

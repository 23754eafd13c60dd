// The biodiversity tables against a scratch database: photos placed into deployments and
// events, the backfill, the endpoints, and the Camtrap DP package checked by the validator
// of the test support against the official schemas.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/json/parse.hpp>

#include "base/tokens.h"
#include "biodiv/api_ui_biodiv.h"
#include "biodiv/camtrapdp.h"
#include "biodiv/observations.h"
#include "base/media.h"
#include "biodiv/placement.h"
#include "ruta/json.h"
#include "ruta/request_for_test.h"
#include "sqlet/sqlet.h"
#include "support/svcdb.h"
#include "support/temp_dir.h"
#include "sys/clock.h"
#include "sys/file.h"

namespace biodiv {
namespace {

namespace json = boost::json;

// Base instant of the tests; photo times are offsets from it, and Deployments() prints times
// relative to it.
constexpr int64_t kT0 = 1714521600;  // 2024-05-01 08:00:00 +08:00
// 200 m east at 30 degrees north, in degrees of longitude.
const double k200m = 200 / (6371008.8 * std::cos(30 * M_PI / 180) * M_PI / 180);

// Each test gets a scratch service database with cameras 7001 and 7002 registered at fixed
// positions, and it places photos through PlacePhoto as ingestion would.
class BiodivDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Camera(7001, 120.0, 30.0);
    Camera(7002, 121.0, 31.0);
  }
  sqlet::Pool& Db() { return db_.Pool(); }
  void Camera(int64_t zorid, double lon, double lat) {
    // REPLACE lets a later call move an existing camera, which the first test uses to start a new
    // deployment.
    Db().Exec("REPLACE INTO device (zorid,props) VALUES (?,JSON_OBJECT('type','ir-camera','longitude',?,'latitude',?))",
              {zorid, lon, lat});
  }
  // A photo as ingestion stores it, placed as ingestion's hook places it.
  std::string Photo(int64_t zorid, const std::string& place_date, int64_t t, bool place = true) {
    // n_ makes every id unique, so two photos from the same camera at the same time stay distinct.
    std::string id = "A-" + std::to_string(zorid) + "-" + place_date + "-" + std::to_string(++n_) + ".JPG";
    Db().Exec("INSERT INTO resource (id,zorid,biotope,file_type,r_type_label,shoot_ts,place_date,created) "
              "VALUES (?,?,?,10,'标清图',?,?,0)",
              {id, zorid, "A-" + std::to_string(zorid) + "-" + place_date, t, place_date});
    // place=false stores only the resource, leaving the photo for BackfillBatch.
    if (place) sqlet::BeginRetry(Db(), [&](sqlet::Tx& tx) { PlacePhoto(tx, settings_, {id, zorid, place_date, t}); });
    return id;
  }
  int64_t EventOf(const std::string& id) {
    return Db().QueryRow("SELECT event_id FROM bio_media WHERE resource_id=?", {id})->Int("event_id");
  }
  int64_t DeploymentOf(const std::string& id) {
    return Db().QueryRow("SELECT deployment_id FROM bio_media WHERE resource_id=?", {id})->Int("deployment_id");
  }
  // The SQL must name its count column n.
  int64_t Count(const std::string& sql, const sqlet::Args& args = {}) { return Db().QueryRow(sql, args)->Int("n"); }
  // zorid start end closed, one text per deployment in id order.
  std::vector<std::string> Deployments() {
    std::vector<std::string> out;
    sqlet::Rows rows = Db().Query("SELECT zorid,start_ts,end_ts,closed FROM bio_deployment ORDER BY id");
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      // Times are printed relative to kT0, so "7001 0 660 closed" is a deployment from kT0 to
      // kT0+660.
      out.push_back(r.Str("zorid") + " " + std::to_string(r.Int("start_ts") - kT0) + " " +
                    std::to_string(r.Int("end_ts") - kT0) + (r.Int("closed") ? " closed" : " open"));
      return true;
    });
    return out;
  }
  // Tags an event by inserting an event-level observation directly, bypassing the endpoint's
  // checks.
  void Tag(int64_t event, const std::string& type = "blank") {
    Db().Exec("INSERT INTO observation (level,event_id,deployment_id,zorid,type,classified_at) "
              "SELECT 'event',id,deployment_id,zorid,?,0 FROM bio_event WHERE id=?",
              {type, event});
  }

  svcdb::ServiceDb db_{"biodiv"};
  Settings settings_;
  int n_ = 0;
};

// a1 and a2 share an event, and the 600 s gap after a2 starts a3's own event. Moving 7001 closes
// its deployment at a3 (0..660), and a4 opens a third deployment. The events are {a1,a2}, {a3},
// {b1}, {a4,a5} and {b2}: five in all.
TEST_F(BiodivDbTest, TwoCamerasOneMovedGiveThreeDeploymentsAndEventsByGap) {
  std::string a1 = Photo(7001, "20240501", kT0);
  std::string a2 = Photo(7001, "20240501", kT0 + 60);    // 60 s: same event
  std::string a3 = Photo(7001, "20240501", kT0 + 660);   // 10 min after: next event
  std::string b1 = Photo(7002, "20240501", kT0 + 100);
  Camera(7001, 120.0 + k200m, 30.0);                     // moved 200 m
  std::string a4 = Photo(7001, "20240501", kT0 + 7200);
  std::string a5 = Photo(7001, "20240501", kT0 + 7230);
  std::string b2 = Photo(7002, "20240501", kT0 + 9000);
  EXPECT_EQ(Deployments(), (std::vector<std::string>{"7001 0 660 closed", "7002 100 9000 open", "7001 7200 7230 open"}));
  EXPECT_EQ(EventOf(a1), EventOf(a2));
  EXPECT_NE(EventOf(a2), EventOf(a3));
  EXPECT_EQ(EventOf(a4), EventOf(a5));
  EXPECT_NE(DeploymentOf(a3), DeploymentOf(a4));
  EXPECT_EQ(Count("SELECT count(*) AS n FROM bio_event"), 5);
  // The new deployment carries the position the registry had at its first photo.
  auto d = Db().QueryRow("SELECT longitude FROM bio_deployment WHERE id=?", {DeploymentOf(a4)});
  EXPECT_NEAR(std::stod(d->Str("longitude")), 120.0 + k200m, 1e-9);
  // A late photo of the first placement goes back to its deployment.
  std::string late = Photo(7001, "20240501", kT0 + 700);
  EXPECT_EQ(DeploymentOf(late), DeploymentOf(a1));
  EXPECT_EQ(EventOf(late), EventOf(a3));
  (void)b1, (void)b2;
}

// A new place_date on the same camera closes the open deployment at its last photo (500) and opens
// one at the new photo.
TEST_F(BiodivDbTest, NewPlacementDateClosesAndOpens) {
  Photo(7002, "20240501", kT0);
  Photo(7002, "20240501", kT0 + 500);
  Photo(7002, "20240610", kT0 + 86400);
  EXPECT_EQ(Deployments(), (std::vector<std::string>{"7002 0 500 closed", "7002 86400 86400 open"}));
}

// The second call reuses a's id with a later time; the existing placement is kept, so the
// deployment still ends at 0.
TEST_F(BiodivDbTest, PlacingTwiceChangesNothing) {
  std::string a = Photo(7001, "20240501", kT0);
  const int64_t event = EventOf(a);
  sqlet::BeginRetry(Db(), [&](sqlet::Tx& tx) { PlacePhoto(tx, settings_, {a, 7001, "20240501", kT0 + 5000}); });
  EXPECT_EQ(Count("SELECT count(*) AS n FROM bio_media"), 1);
  EXPECT_EQ(EventOf(a), event);
  EXPECT_EQ(Deployments(), (std::vector<std::string>{"7001 0 0 open"}));
}

// Covers three cases of a photo landing between two events.
TEST_F(BiodivDbTest, LatePhotoMergesUntaggedEventsButNeverRenumbersATaggedOne) {
  // Untagged on both sides: the earlier event absorbs the later.
  std::string a = Photo(7001, "20240501", kT0);
  std::string b = Photo(7001, "20240501", kT0 + 200);
  const int64_t ea = EventOf(a);
  // At kT0+100, 100 s from each side, the photo bridges a and b; the merged event spans 0..200 and
  // keeps a's id.
  std::string bridge = Photo(7001, "20240501", kT0 + 100);
  EXPECT_EQ(EventOf(b), ea);
  EXPECT_EQ(EventOf(bridge), ea);
  auto span = Db().QueryRow("SELECT start_ts,end_ts FROM bio_event WHERE id=?", {ea});
  EXPECT_EQ(span->Int("start_ts"), kT0);
  EXPECT_EQ(span->Int("end_ts"), kT0 + 200);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM bio_event"), 1);

  // The later event is tagged: it keeps its id and takes the earlier one's photos.
  std::string c = Photo(7001, "20240501", kT0 + 1000);
  std::string d = Photo(7001, "20240501", kT0 + 1200);
  const int64_t ed = EventOf(d);
  Tag(ed);
  // Bridges c and d; d is tagged, so d's id survives and c's photo moves into it.
  Photo(7001, "20240501", kT0 + 1100);
  EXPECT_EQ(EventOf(c), ed);
  EXPECT_EQ(EventOf(d), ed);

  // Both tagged: nothing moves; the bridging photo joins the nearer.
  std::string e = Photo(7001, "20240501", kT0 + 3000);
  std::string f = Photo(7001, "20240501", kT0 + 3200);
  Tag(EventOf(e));
  Tag(EventOf(f));
  // Both neighbours are tagged; g at 3150 is 50 s from f and 150 s from e, so it joins f.
  std::string g = Photo(7001, "20240501", kT0 + 3150);
  EXPECT_NE(EventOf(e), EventOf(f));
  EXPECT_EQ(EventOf(g), EventOf(f));
}

TEST_F(BiodivDbTest, BackfillPlacesStoredPhotosInBatchesThenStops) {
  Photo(7001, "20240501", kT0 + 60, false);
  Photo(7001, "20240501", kT0, false);
  Photo(7001, "20240501", kT0 + 3000, false);
  // A video row (file_type 11); the counts below show it is never placed.
  Db().Exec("INSERT INTO resource (id,zorid,file_type,r_type_label,shoot_ts,place_date) VALUES ('v.MP4',7001,11,'小视频',?,'20240501')",
            {kT0});
  // Batches of two: 2 are placed, then the last 1, then 0 once none is left.
  EXPECT_EQ(BackfillBatch(Db(), settings_, 2), 2);
  EXPECT_EQ(BackfillBatch(Db(), settings_, 2), 1);
  EXPECT_EQ(BackfillBatch(Db(), settings_, 2), 0);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM bio_media"), 3);
  // The photos at 0 and 60 share an event even though they were inserted out of order; the one at
  // 3000 stands alone.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM bio_event"), 2);
  EXPECT_EQ(Deployments(), (std::vector<std::string>{"7001 0 3000 open"}));
}

class BiodivApiTest : public BiodivDbTest {
 protected:
  // Wires the shared species list, file address and fake clock into the endpoints, and issues one
  // token for the user ranger.
  void SetUp() override {
    BiodivDbTest::SetUp();
    base::InitTokens(&clock_, false);
    token_ = base::genToken("ranger", "护林员", "web").token;
    species_api_.species = &list_;
    observation_.species = &list_;
    observation_.fserve_addr = "http://files/";
    observation_.clock = &clock_;
    report_.species = &list_;
    report_.clock = &clock_;
  }
  template <class Api>
  json::object Call(Api& api, const std::string& method, const std::string& target, const std::string& form = "",
                    bool with_token = true) {
    // The token goes in the query string as t; with_token=false leaves it out to test the 401.
    std::string t = target + (target.find('?') == std::string::npos ? "?" : "&") + (with_token ? "t=" + token_ : "");
    std::vector<std::pair<std::string, std::string>> headers;
    // A form body is sent urlencoded, as a browser POST would be.
    if (!form.empty()) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    http::Request r = ruta::testing::MakeRequest(method, t, headers, form);
    http::Response w;
    api.ServeHTTP(w, r);
    // Error replies are JSON too, so callers read the status from the code field.
    return json::parse(w.Body()).as_object();
  }
  static int64_t Code(const json::object& o) { return o.at("code").as_int64(); }

  // Fixed at kT0 plus one day, so classified_at and export times are deterministic.
  sys::FakeClock clock_{sys::TimePoint(std::chrono::seconds(kT0 + 86400))};
  std::string token_;
  SpeciesList list_ = LoadSpecies("");
  apiSpecies species_api_;
  apiDeployment deployment_;
  apiObservation observation_;
  apiReport report_;
};

TEST_F(BiodivApiTest, SpeciesSearch) {
  json::object r = Call(species_api_, "GET", "/api/ui/species?q=yz");
  ASSERT_EQ(Code(r), 200) << ruta::WriteJson(r);
  auto list = r.at("data").at("list").as_array();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].at("chinese_name").as_string(), "野猪");
  // Without a token, the endpoint replies 401.
  EXPECT_EQ(Code(Call(species_api_, "GET", "/api/ui/species?q=yz", "", false)), 401);
}

TEST_F(BiodivApiTest, ObservationsAddListUntaggedChangeAndRemove) {
  // Three untagged events: {p1, +30, +60} and {q1} on 7001, and {h1} on 7002.
  std::string p1 = Photo(7001, "20240501", kT0);
  Photo(7001, "20240501", kT0 + 30);
  Photo(7001, "20240501", kT0 + 60);
  std::string q1 = Photo(7001, "20240501", kT0 + 1000);
  std::string h1 = Photo(7002, "20240501", kT0 + 2000);
  const int64_t boar_event = EventOf(p1);

  json::object untagged = Call(observation_, "GET", "/api/ui/observation?untagged=1");
  ASSERT_EQ(Code(untagged), 200) << ruta::WriteJson(untagged);
  // total and events are both 3 because nothing is tagged yet.
  EXPECT_EQ(untagged.at("data").at("total").as_int64(), 3);
  EXPECT_EQ(untagged.at("data").at("events").as_int64(), 3);
  auto first = untagged.at("data").at("list").as_array()[0].as_object();
  EXPECT_EQ(first.at("event").as_int64(), boar_event);
  // The first event is the oldest, spanning its first and last photo, kT0 to kT0+60.
  EXPECT_EQ(first.at("start").as_string(), "2024-05-01 08:00:00");
  EXPECT_EQ(first.at("end").as_string(), "2024-05-01 08:01:00");
  ASSERT_EQ(first.at("resources").as_array().size(), 3u);
  EXPECT_EQ(first.at("resources").as_array()[0].at("url").as_string(), "http://files/" + p1);

  // A lower-case species is accepted and stored in the list's spelling.
  json::object boar = Call(observation_, "POST", "/api/ui/observation",
                           "event=" + std::to_string(boar_event) + "&type=animal&species=sus+scrofa&count=2");
  ASSERT_EQ(Code(boar), 200) << ruta::WriteJson(boar);
  EXPECT_EQ(boar.at("data").at("species").as_string(), "Sus scrofa");
  EXPECT_EQ(boar.at("data").at("chinese_name").as_string(), "野猪");
  EXPECT_EQ(boar.at("data").at("classified_by").as_string(), "ranger");
  EXPECT_EQ(boar.at("data").at("level").as_string(), "event");
  json::object blank = Call(observation_, "POST", "/api/ui/observation",
                            "event=" + std::to_string(EventOf(q1)) + "&type=blank&count=3");
  ASSERT_EQ(Code(blank), 200);
  EXPECT_TRUE(blank.at("data").at("count").is_null());  // no count for blanks
  // Tagging by resource gives a media-level row on h1's photo.
  json::object human = Call(observation_, "POST", "/api/ui/observation", "resource=" + h1 + "&type=human&count=1");
  ASSERT_EQ(Code(human), 200);
  EXPECT_EQ(human.at("data").at("level").as_string(), "media");

  // Merge runs before the event or photo lookup, so the 404 cases use otherwise valid fields, and
  // the cases with resource=x fail on their fields before x is looked up.
  struct Bad {
    const char* form;
    int64_t code;
  } bad[] = {
      {"type=animal&species=Sus+scrofa", 400},                                     // neither event nor resource
      {"type=kangaroo&resource=x", 400},                                            // unknown type
      {"type=animal&species=Homo+ferus&resource=x", 400},                           // not in the list
      {"type=human&species=Sus+scrofa&resource=x", 400},                            // species on a human
      {"type=animal&species=Sus+scrofa&count=0&resource=x", 400},                   // count below 1
      {"type=blank&resource=nope.JPG", 404},                                        // unknown photo
      {"type=blank&event=999999", 404},                                             // unknown event
      {"id=999999&type=blank", 404},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.form);
    EXPECT_EQ(Code(Call(observation_, "POST", "/api/ui/observation", b.form)), b.code);
  }
  // A valid form without a token gives 401.
  EXPECT_EQ(Code(Call(observation_, "POST", "/api/ui/observation", "type=blank&event=1", false)), 401);

  // The media-level human row also tags h1's event, so no event is left untagged.
  EXPECT_EQ(Call(observation_, "GET", "/api/ui/observation?untagged=1").at("data").at("total").as_int64(), 0);
  auto species_filter = Call(observation_, "GET", "/api/ui/observation?species=Sus+scrofa").at("data");
  EXPECT_EQ(species_filter.at("total").as_int64(), 1);
  EXPECT_EQ(Call(observation_, "GET", "/api/ui/observation?type=human").at("data").at("total").as_int64(), 1);
  EXPECT_EQ(Call(observation_, "GET", "/api/ui/observation?zorid=7002").at("data").at("total").as_int64(), 1);
  // From kT0+600, the boar event, which ended at kT0+60, drops out; q1's blank (kT0+1000) and h1's
  // human (kT0+2000) stay.
  EXPECT_EQ(Call(observation_, "GET", "/api/ui/observation?from=2024-05-01+08:10:00").at("data").at("total").as_int64(), 2);
  EXPECT_EQ(Call(observation_, "GET", "/api/ui/observation?event=" + std::to_string(boar_event)).at("data").at("total").as_int64(), 1);
  EXPECT_EQ(Code(Call(observation_, "GET", "/api/ui/observation?from=yesterday")), 400);

  // The species of each photo, for the resource grid.
  auto tags = SpeciesOfResources(Db(), {p1, q1, h1});
  // q1 is tagged blank, which has no species, so it gets no entry.
  EXPECT_EQ(tags[p1], std::vector<std::string>{"Sus scrofa"});
  EXPECT_EQ(tags.count(q1), 0u);

  const std::string id = std::to_string(boar.at("data").at("id").as_int64());
  // Only count and sex change; type and species are kept from the stored row.
  json::object changed = Call(observation_, "POST", "/api/ui/observation", "id=" + id + "&count=3&sex=female");
  ASSERT_EQ(Code(changed), 200) << ruta::WriteJson(changed);
  EXPECT_EQ(changed.at("data").at("count").as_int64(), 3);
  EXPECT_EQ(changed.at("data").at("species").as_string(), "Sus scrofa");
  // An unknown sex fails validation and leaves the row unchanged.
  EXPECT_EQ(Code(Call(observation_, "POST", "/api/ui/observation", "id=" + id + "&sex=hermaphrodite")), 400);
  EXPECT_EQ(Code(Call(observation_, "POST", "/api/ui/observation", "id=" + id + "&delete=1")), 200);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM observation"), 2);
  // Deleting the boar's only observation makes its event untagged again.
  EXPECT_EQ(Call(observation_, "GET", "/api/ui/observation?untagged=1").at("data").at("total").as_int64(), 1);
}

TEST_F(BiodivApiTest, DeploymentsListAndEdit) {
  Photo(7001, "20240501", kT0);
  Photo(7002, "20240501", kT0 + 86400);
  json::object all = Call(deployment_, "GET", "/api/ui/deployment");
  ASSERT_EQ(Code(all), 200) << ruta::WriteJson(all);
  EXPECT_EQ(all.at("data").at("total").as_int64(), 2);
  json::object one = Call(deployment_, "GET", "/api/ui/deployment?zorid=7002");
  ASSERT_EQ(one.at("data").at("total").as_int64(), 1);
  auto d = one.at("data").at("list").as_array()[0].as_object();
  EXPECT_EQ(d.at("longitude").to_number<double>(), 121.0);
  EXPECT_EQ(d.at("start").as_string(), "2024-05-02 08:00:00");
  // Only 7001's deployment starts before the end of the first day; 7002's starts a day later.
  EXPECT_EQ(Call(deployment_, "GET", "/api/ui/deployment?to=2024-05-01+23:59:59").at("data").at("total").as_int64(), 1);
  const std::string id = std::to_string(d.at("id").as_int64());
  json::object edited = Call(deployment_, "POST", "/api/ui/deployment",
                             "id=" + id + "&location_name=北坡&camera_height=0.8&camera_heading=270&bait_use=false"
                             "&start=2024-05-02+07:00:00");
  ASSERT_EQ(Code(edited), 200) << ruta::WriteJson(edited);
  EXPECT_EQ(edited.at("data").at("location_name").as_string(), "北坡");
  EXPECT_EQ(edited.at("data").at("camera_height").to_number<double>(), 0.8);
  EXPECT_EQ(edited.at("data").at("camera_heading").as_int64(), 270);
  EXPECT_EQ(edited.at("data").at("bait_use").as_bool(), false);
  EXPECT_EQ(edited.at("data").at("start").as_string(), "2024-05-02 07:00:00");
  // Each bad value alone fails the whole edit with 400.
  for (const char* bad : {"&camera_heading=400", "&camera_height=-1", "&bait_use=maybe", "&start=2024-06-01+00:00:00",
                          "&end=soon"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Code(Call(deployment_, "POST", "/api/ui/deployment", "id=" + id + bad)), 400);
  }
  EXPECT_EQ(Code(Call(deployment_, "POST", "/api/ui/deployment", "id=999999&tags=x")), 404);
}

// RAI and activity through the endpoint, for detections constructed so that a hand
// computation gives the figures: seven tagged events of wild boar at minutes 0, 10, 28, 31,
// 45, 61 and 200 after 08:00 (independent with 30 minutes: 0, 31, 61, 200), and a last photo
// that makes the deployment 10 days 6 hours long (10.25 trap days).
TEST_F(BiodivApiTest, ReportsMatchAHandComputation) {
  for (int64_t minute : {0, 10, 28, 31, 45, 61, 200}) {
    std::string p = Photo(7001, "20240501", kT0 + minute * 60);
    ASSERT_EQ(Code(Call(observation_, "POST", "/api/ui/observation",
                        "event=" + std::to_string(EventOf(p)) + "&type=animal&species=Sus+scrofa&count=1")), 200);
  }
  // Tagged blank, so it extends the deployment for trap days but adds no detection.
  std::string last = Photo(7001, "20240501", kT0 + 10 * 86400 + 6 * 3600);
  ASSERT_EQ(Code(Call(observation_, "POST", "/api/ui/observation",
                      "event=" + std::to_string(EventOf(last)) + "&type=blank")), 200);

  json::object rai = Call(report_, "GET", "/api/ui/report?kind=rai");
  ASSERT_EQ(Code(rai), 200) << ruta::WriteJson(rai);
  ASSERT_EQ(rai.at("data").at("total").as_int64(), 1);
  json::object row = rai.at("data").at("list").as_array()[0].as_object();
  EXPECT_EQ(row.at("zorid").as_int64(), 7001);
  EXPECT_EQ(row.at("species").as_string(), "Sus scrofa");
  // (885600 s from kT0) / 86400 = 10.25.
  EXPECT_EQ(row.at("trap_days").to_number<double>(), 10.25);
  EXPECT_EQ(row.at("detections").as_int64(), 4);
  EXPECT_EQ(row.at("rai").to_number<double>(), 39.02);  // 400 / 10.25 = 39.024

  // From 08:25: (885600 - 1500) s = 10.2326 trap days shown as 10.23; records 28, 31, 45, 61,
  // 200 give 28, 61, 200; 300 / 10.23 = 29.326.
  json::object part = Call(report_, "GET", "/api/ui/report?kind=rai&from=2024-05-01+08:25:00");
  row = part.at("data").at("list").as_array()[0].as_object();
  EXPECT_EQ(row.at("trap_days").to_number<double>(), 10.23);
  EXPECT_EQ(row.at("detections").as_int64(), 3);
  EXPECT_EQ(row.at("rai").to_number<double>(), 29.33);

  json::object act = Call(report_, "GET", "/api/ui/report?kind=activity");
  ASSERT_EQ(Code(act), 200);
  std::map<int64_t, int64_t> hours;
  for (const json::value& v : act.at("data").at("list").as_array()) {
    EXPECT_EQ(v.at("species").as_string(), "Sus scrofa");
    if (v.at("detections").as_int64()) hours[v.at("hour").as_int64()] = v.at("detections").as_int64();
  }
  // 24 rows for the single species, one per hour with zeros included; the map above skips the zero
  // rows.
  EXPECT_EQ(act.at("data").at("total").as_int64(), 24);
  // The independent detections fall at 08:00, 08:31, 09:01 and 11:20.
  EXPECT_EQ(hours, (std::map<int64_t, int64_t>{{8, 2}, {9, 1}, {11, 1}}));
  // An unknown kind gives 400.
  EXPECT_EQ(Code(Call(report_, "GET", "/api/ui/report?kind=density")), 400);
}

// Runs the validator of the test support on a package directory; its JSON counts line.
std::string Validate(const std::string& dir, int* status) {
  // stderr is merged into the output, so a failure message reaches the assertion text.
  std::string cmd = "/usr/bin/python3 " + svcdb::SourceDir() + "/tests/support/camtrapdp_validate.py " +
                    BIODIV_CAMTRAPDP_DIR + " " + dir + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  // status is the exit code, or -1 when popen failed or the process did not exit normally.
  int rc = p ? ::pclose(p) : -1;
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Reads the whole file as text; a missing file gives an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(BiodivApiTest, CamtrapDpPackageValidatesAndRoundsSensitiveDeployments) {
  // Moves 7001 to a precise position before any photo, so its deployment carries that position.
  Camera(7001, 120.123456, 30.654321);
  std::string p1 = Photo(7001, "20240501", kT0);
  Photo(7001, "20240501", kT0 + 30);
  Photo(7001, "20240501", kT0 + 60);
  std::string q1 = Photo(7001, "20240501", kT0 + 1000);
  std::string h1 = Photo(7002, "20240501", kT0 + 2000);
  Photo(7002, "20240501", kT0 + 5000);  // untagged: exported as unclassified
  ASSERT_EQ(Code(Call(observation_, "POST", "/api/ui/observation",
                      "event=" + std::to_string(EventOf(p1)) + "&type=animal&species=Panthera+pardus&count=1")), 200);
  ASSERT_EQ(Code(Call(observation_, "POST", "/api/ui/observation", "event=" + std::to_string(EventOf(q1)) + "&type=blank")), 200);
  ASSERT_EQ(Code(Call(observation_, "POST", "/api/ui/observation", "resource=" + h1 + "&type=human&count=1")), 200);

  // The leopard is sensitive, so its deployment's coordinates are rounded in the export only.
  settings_.sensitive = {"Panthera pardus"};
  settings_.fserve_addr = "http://files.example/";
  support::TempDir dir("camtrapdp");
  ExportCounts n = WriteCamtrapDp(Db(), settings_, list_, ExportFilter{}, dir.path(), kT0 + 86400);
  EXPECT_EQ(n.deployments, 2);
  // Six photos give six media rows, untagged ones included.
  EXPECT_EQ(n.media, 6);
  EXPECT_EQ(n.observations, 2 + 1 + 1);  // leopard and blank events, the human photo, one unclassified photo
  int status = 0;
  std::string out = Validate(dir.path(), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("{\"deployments\": 2, \"media\": 6, \"observations\": 4}"), std::string::npos) << out;

  const std::string deps = ReadText(dir.path() + "/deployments.csv");
  // 30.654321 and 120.123456, rounded to one decimal.
  EXPECT_NE(deps.find(",30.7,120.1,"), std::string::npos) << deps;     // rounded
  EXPECT_EQ(deps.find("120.123456"), std::string::npos) << deps;
  EXPECT_NE(deps.find(",31,121,"), std::string::npos) << deps;         // the other camera stays exact
  json::value pkg = json::parse(ReadText(dir.path() + "/datapackage.json"));
  EXPECT_EQ(pkg.at("coordinatePrecision").as_double(), 0.1);
  EXPECT_EQ(pkg.at("spatial").at("coordinates").at(0).at(0).at(0).as_double(), 120.1);
  EXPECT_EQ(pkg.at("taxonomic").at(0).at("scientificName").as_string(), "Panthera pardus");
  EXPECT_EQ(pkg.at("project").at("samplingDesign").as_string(), "opportunistic");
  const std::string media = ReadText(dir.path() + "/media.csv");
  EXPECT_NE(media.find("http://files.example/" + p1 + ",false,"), std::string::npos) << media;
  // The console keeps the exact position.
  json::object console = Call(deployment_, "GET", "/api/ui/deployment?zorid=7001");
  EXPECT_EQ(console.at("data").at("list").as_array()[0].at("longitude").to_number<double>(), 120.123456);

  // A filter: one camera and a time range; the sensitive deployment stays rounded.
  support::TempDir part("camtrapdp");
  // Only 7001 from kT0+500: of its photos at 0, 30, 60 and 1000, only q1 remains, and it is tagged
  // blank.
  ExportFilter f;
  f.zorid = "7001";
  f.from = kT0 + 500;
  EXPECT_EQ(CountExportMedia(Db(), f), 1);
  ExportCounts m = WriteCamtrapDp(Db(), settings_, list_, f, part.path(), kT0 + 86400);
  EXPECT_EQ(m.media, 1);
  EXPECT_EQ(m.observations, 1);
  out = Validate(part.path(), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(ReadText(part.path() + "/deployments.csv").find(",30.7,120.1,"), std::string::npos);
  // Past every photo, so there is nothing to export.
  f.from = kT0 + 99999;
  EXPECT_EQ(CountExportMedia(Db(), f), 0);
}

// With media=1 the files go into media/ and media.csv names them; a file of a sensitive
// deployment loses its EXIF (GPS with it), and one that cannot be stripped (not a JPEG) or is
// missing stays out, its row naming the photo's URL instead.
TEST_F(BiodivApiTest, CamtrapDpWithFilesStripsExifOfSensitiveDeployments) {
  support::TempDir store("camtrapdp_store");
  settings_.dst_path = store.path();
  settings_.fserve_addr = "http://files.example/";
  settings_.sensitive = {"Panthera pardus"};
  // Writes bytes to the store's hash path for id, creating the directories first.
  auto put = [&](const std::string& id, const std::string& bytes) {
    const std::string path = store.path() + "/" + base::HashPath(id);
    sys::MkdirAll(path.substr(0, path.rfind('/')), 0755);
    std::ofstream(path, std::ios::binary) << bytes;
  };
  const std::string exif = std::string("\xFF\xE1\x00\x10" "Exif\0\0GPS 30.6N", 18);
  const std::string jpeg = std::string("\xFF\xD8", 2) + exif + std::string("\xFF\xDA\x00\x02pixels\xFF\xD9", 12);
  std::string leopard = Photo(7001, "20240501", kT0);          // sensitive deployment, JPEG
  std::string leopard_png = Photo(7001, "20240501", kT0 + 30);  // sensitive, not a JPEG
  std::string plain = Photo(7002, "20240501", kT0);            // ordinary deployment
  std::string missing = Photo(7002, "20240501", kT0 + 1000);   // no file in the store
  put(leopard, jpeg);
  put(leopard_png, "\x89PNG not a jpeg");
  put(plain, jpeg);
  ASSERT_EQ(Code(Call(observation_, "POST", "/api/ui/observation",
                      "event=" + std::to_string(EventOf(leopard)) + "&type=animal&species=Panthera+pardus")), 200);
  support::TempDir dir("camtrapdp");
  ExportFilter f;
  f.media = true;
  ExportCounts n = WriteCamtrapDp(Db(), settings_, list_, f, dir.path(), kT0 + 86400);
  // All four photos are exported, whether or not a file could be copied.
  EXPECT_EQ(n.media, 4);
  int status = 0;
  std::string out = Validate(dir.path(), &status);
  EXPECT_EQ(status, 0) << out;
  const std::string media = ReadText(dir.path() + "/media.csv");
  EXPECT_NE(media.find("," + std::string("media/") + leopard + ",true,"), std::string::npos) << media;
  EXPECT_NE(media.find(",http://files.example/" + leopard_png + ",false,"), std::string::npos) << media;
  EXPECT_NE(media.find(",media/" + plain + ",true,"), std::string::npos) << media;
  EXPECT_NE(media.find(",http://files.example/" + missing + ",false,"), std::string::npos) << media;
  const std::string stripped = ReadText(dir.path() + "/media/" + leopard);
  EXPECT_EQ(stripped.find("GPS"), std::string::npos);
  EXPECT_NE(stripped.find("pixels"), std::string::npos);
  EXPECT_NE(ReadText(dir.path() + "/media/" + plain).find("GPS"), std::string::npos);  // not sensitive: as stored
  // The sensitive deployment's non-JPEG is not copied.
  EXPECT_FALSE(sys::PathExists(dir.path() + "/media/" + leopard_png));
}

}  // namespace
}  // namespace biodiv

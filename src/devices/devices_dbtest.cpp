// The device endpoints against a scratch database: lists, filters, paging with partner rows,
// edits, exports, resource browsing, video cameras and resource files.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/links.h"
#include "base/media.h"
#include "base/tokens.h"
#include "devices/api_resource.h"
#include "devices/api_ui_device.h"
#include "devices/api_ui_ircam.h"
#include "devices/api_ui_vidcam.h"
#include "devices/served_once.h"
#include "ruta/json.h"
#include "sqlet/sqlet.h"
#include "support/endpoint_call.h"
#include "support/svcdb.h"
#include "support/text_shapes.h"
#include "sys/crypto.h"
#include "sys/file.h"
#include "sys/time.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr int64_t kNowMs = 1714523400000;  // 2024-05-01 08:30:00 +08:00
constexpr int64_t kHourMs = 3600000;

// Percent-encodes a query value byte by byte, keeping only ASCII letters, digits, '-', '_' and
// '.'. A comma becomes %2C, a percent sign %25, and each UTF-8 byte of a Chinese name its own %XX.
// The loop reads unsigned bytes because isalnum needs values in the unsigned char range.
std::string Pct(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      // Room for '%', two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// A scratch database, a token, temporary media and cache directories and the endpoints.
class Devices : public ::testing::Test {
 protected:
  // The clock is fixed at kNowMs and handed to the token layer, the device list and the resource
  // server. Device ages, the 24-hour partner limit and link expiry therefore all count from one
  // instant.
  Devices() : db_("devices"), clock_(sys::TimePoint(std::chrono::milliseconds(kNowMs))) {
    base::InitTokens(&clock_, false);
    // A token issued against the fake clock, sent as t in the calls below.
    token_ = base::genToken("ranger", "护林员", "web").token;
    // A random directory name keeps concurrent fixtures apart. media holds exports and archives,
    // and cache holds the hashed resource files.
    root_ = (fs::temp_directory_path() / ("ranvel_devdb_" + sys::RandomHex(6))).string();
    fs::create_directories(root_ + "/media");
    fs::create_directories(root_ + "/cache");
    settings_.media_path = root_ + "/media";
    settings_.cache_path = root_ + "/cache";
    // addr is the host that export links are built on, and fserve_addr the prefix of resource
    // urls; the expected texts below rely on both.
    settings_.addr = "ranger.example:8080";
    settings_.fserve_addr = "http://files.example/";
    // Each endpoint gets its own copy of the settings, so the settings must be complete before
    // these assignments. The video camera endpoint is left as constructed.
    device_.settings = settings_;
    ircam_.settings = settings_;
    resource_.settings = settings_;
    device_.clock = &clock_;
    resource_.clock = &clock_;
    // A fixed key makes signatures reproducible within the process. The default lifetime is what
    // the export-link test expects to be one day.
    base::Links() = base::LinkSigner("devices-test-link-key", base::kDefaultLinkTtlSec);
  }
  // The error_code overload keeps a failing cleanup from throwing out of a destructor.
  ~Devices() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  sqlet::Pool& Db() { return db_.Pool(); }

  // updated is kNowMs minus the age. created gets a fraction of 100 + seq, so a larger seq is
  // newer within the same second, and newest-first lists show devices in descending seq.
  void AddDevice(int64_t zorid, const std::string& props, int64_t age_ms, int seq) {
    Db().Exec("INSERT INTO device (zorid, props, updated, created) VALUES (?, ?, ?, ?)",
              {zorid, props, kNowMs - age_ms, "2024-01-01 00:00:00." + std::to_string(100 + seq)});
  }
  // A partner row with fixed coordinates, a name made of a fixed prefix and the imei, and created
  // seconds of 10 + id % 50, which stay at most 59. Status 0 is what the lists take as a normal
  // partner row.
  void AddPartner(int id, const std::string& imei, const std::string& updated, int status = 0,
                  const std::string& type = "camera") {
    Db().Exec("INSERT INTO ext_device (id, type, chan, imei, ident, lon, lat, heartbeat, status, updated, hierarchy_id, "
              "created) VALUES (?, ?, 'p1', ?, ?, '121.5', '30.5', 0, ?, ?, 0, ?)",
              {id, type, imei, "伙伴" + imei, status, updated, "2024-01-01 00:00:" + std::to_string(10 + id % 50)});
  }

  // Serve runs one request through the endpoint in process, and ReplyJson parses the reply
  // envelope of code, data and message.
  template <class E>
  json::value Call(E& endpoint, const std::string& method, const std::string& target, const std::string& form = "") {
    return support::ReplyJson(support::Serve(endpoint, method, target, form));
  }
  json::value Get(const std::string& query) { return Call(device_, "GET", "/api/ui/device?t=" + token_ + query); }

  // Own rows carry an integer zorid and partner rows their imei as a string, so both are turned
  // into text to be compared in list order.
  static std::vector<std::string> Zorids(const json::value& reply) {
    std::vector<std::string> out;
    for (const auto& row : reply.at("data").at("list").as_array()) {
      const auto& z = row.at("zorid");
      out.push_back(z.is_string() ? std::string(z.as_string()) : std::to_string(z.as_int64()));
    }
    return out;
  }

  svcdb::ServiceDb db_;
  sys::FakeClock clock_;
  std::string token_;
  std::string root_;
  devices::DevicesSettings settings_;
  devices::apiDevice device_;
  devices::apiIrCamera ircam_;
  devices::apiCamera vidcam_;
  devices::apiR resource_;
};

// The names run from prefix+from to prefix+to, both ends included.
std::vector<std::string> Seq(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Own cameras come first, newest first, then partner cameras. The total of 55 counts 25 own and 30
// normal partners and leaves out the station and the status-1 partner. With limit 10, page 3 holds
// own rows 21-25 and partners 1-5, page 6 holds partners 26-30, and page 7 is past the end yet
// still reports the total.
TEST_F(Devices, CameraPagesContinueWithPartners) {
  // 25 own cameras, newest first: zorid 1025 is the newest (created last).
  for (int i = 1; i <= 25; ++i) AddDevice(1000 + i, R"({"type":"camera","power":"80"})", kHourMs, i);
  // A station is neither listed nor counted under category camera.
  AddDevice(5000, R"({"type":"station"})", kHourMs, 30);
  for (int i = 1; i <= 30; ++i) AddPartner(i, "P" + std::to_string(i), "2024-05-01 08:00:00");
  AddPartner(31, "abnormal", "2024-05-01 08:00:00", 1);  // not a normal partner row: never listed

  struct Case {
    int page;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {1, {"1025", "1024", "1023", "1022", "1021", "1020", "1019", "1018", "1017", "1016"}},
      {3, Concat({"1005", "1004", "1003", "1002", "1001"}, Seq("P", 1, 5))},
      {4, Seq("P", 6, 15)},
      {6, Seq("P", 26, 30)},
      {7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    json::value v = Get("&category=camera&limit=10&page=" + std::to_string(c.page));
    ASSERT_EQ(v.at("code").as_int64(), 200) << json::serialize(v);
    EXPECT_EQ(v.at("message").as_string(), "ok");
    EXPECT_EQ(v.at("data").at("total").as_int64(), 55);
    EXPECT_EQ(Zorids(v), c.want);
  }
}

// Each partner row reads its log's first row in (key, tag) order, so device 1 shows the values of
// the 'a' row. A log text that is no JSON, like no log at all, leaves out disk and power.
TEST_F(Devices, PartnerRowsAndTheirLogValues) {
  AddPartner(1, "fresh", "2024-05-01 08:00:00");
  AddPartner(2, "stale", "2024-04-29 08:00:00");
  AddPartner(3, "nolog", "2024-05-01 08:00:00");
  // Device 1 has two log rows: the first in (key, tag) order is the one read.
  Db().Exec("INSERT INTO ext_device_log (device_id, `key`, text, tag) VALUES "
            "(1, 'b', '{\"capacity\":1,\"free_space\":1,\"battery\":1}', ''), "
            "(1, 'a', '{\"capacity\":2000,\"free_space\":500,\"battery\":85}', ''), "
            "(2, 'a', 'not json', '')");
  json::value v = Get("&category=camera");
  ASSERT_EQ(v.at("code").as_int64(), 200) << json::serialize(v);
  const auto& list = v.at("data").at("list").as_array();
  ASSERT_EQ(list.size(), 3u);
  // Updated half an hour before now gives 1714521600000, and capacity 2000 with free_space 500
  // gives 0.50G/2.00G.
  EXPECT_EQ(ruta::WriteJson(list[0]),
            R"({"disk":"0.50G/2.00G","latitude":"30.5","longitude":"121.5","name":"伙伴fresh","power":"85%",)"
            R"("status":1,"status_lable":"正常","updated":1714521600000,"updated_date":"2024-05-01 08:00:00",)"
            R"("zorid":"fresh"})");
  // Updated two days before now is older than the 24-hour limit.
  EXPECT_EQ(list[1].at("status").as_int64(), 0);
  EXPECT_FALSE(list[1].as_object().contains("disk"));  // its log text does not decode
  EXPECT_FALSE(list[2].as_object().contains("power"));

  // The partner age filter reads status as for own cameras: "0" the stale ones, any other
  // single value the fresh ones, several values none.
  struct Case {
    const char* status;
    std::vector<std::string> want;
  };
  // Each status value is percent-encoded, so "0,1" arrives as one value containing a comma. An
  // empty status filters nothing.
  const Case cases[] = {{"0", {"stale"}},
                        {"1", {"fresh", "nolog"}},
                        {"0,1", {"fresh", "stale", "nolog"}},
                        {"", {"fresh", "stale", "nolog"}},
                        {"2", {"fresh", "nolog"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    json::value r = Get(std::string("&category=camera&status=") + Pct(c.status));
    EXPECT_EQ(Zorids(r), c.want);
    EXPECT_EQ(r.at("data").at("total").as_int64(), static_cast<int64_t>(c.want.size()));
  }
}

// A partner camera whose `updated` is the all-zero TIMESTAMP shows year 1 and the
// milliseconds of local 0001-01-01 00:00:00 (Shanghai's local mean time then: +08:05:43).
TEST_F(Devices, PartnerWithTheZeroTime) {
  // Only a statement run without NO_ZERO_DATE may store the all-zero date (MariaDB's form).
  Db().Exec("SET STATEMENT sql_mode = '' FOR INSERT INTO ext_device (id, type, chan, imei, ident, heartbeat, updated, "
            "hierarchy_id) VALUES (1, 'camera', 'p1', 'zero', 'z', 0, '0000-00-00 00:00:00', 0)");
  // Listing turns the zero time into a year-1 date rather than failing. Its milliseconds equal the
  // Shanghai case of the row test, so this expectation needs that zone in the process.
  json::value v = Get("&category=camera");
  ASSERT_EQ(v.at("code").as_int64(), 200) << json::serialize(v);
  const auto& list = v.at("data").at("list").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::string(list[0].at("updated_date").as_string()), "0001-01-01 00:00:00");
  EXPECT_EQ(list[0].at("updated").as_int64(), -62135625943000);
  // Year 1 sorts before the stale limit, so the row's status is 0.
  EXPECT_EQ(list[0].at("status").as_int64(), 0);
}

// Free amounts: zorid 6 has 4194304. Zorid 5 has 524288 (low), 4 has power 5 (low), and 3 is 72
// hours old (offline). Zorid 2 is 47 hours old with power 100 and 8388607 free, so it is sound.
// Status 0 selects every camera not at 1, both the offline and the low ones.
TEST_F(Devices, StatusFilters) {
  int seq = 0;
  // Cameras, the later added the newer.
  AddDevice(6, R"({"type":"camera","power":"80","diskCap":"4194304","diskUsed":"0"})", kHourMs, ++seq);  // sound
  AddDevice(5, R"({"type":"camera","power":"80","diskCap":"2097152","diskUsed":"1572864"})", kHourMs, ++seq);
  AddDevice(4, R"({"type":"camera","power":"5","diskCap":"4194304","diskUsed":"0"})", kHourMs, ++seq);
  AddDevice(3, R"({"type":"camera","power":"80","diskCap":"4194304","diskUsed":"0"})", 72 * kHourMs, ++seq);
  AddDevice(2, R"({"type":"camera","power":"100","diskCap":"8388608","diskUsed":"1"})", 47 * kHourMs, ++seq);
  // Stations.
  AddDevice(12, R"({"type":"station"})", 49 * kHourMs, ++seq);
  // Station 12 at 49 hours is within its 50-hour limit; 11 at 51 hours is past it.
  AddDevice(11, R"({"type":"station"})", 51 * kHourMs, ++seq);

  struct Case {
    const char* category;
    const char* status;
    std::vector<std::string> want;
  };
  // Devices were added with rising seq in zorid order 6 down to 2, so newest-first lists show them
  // in ascending zorid; station 11 was added after 12.
  const Case cases[] = {
      {"camera", "0", {"3", "4", "5"}},  // offline, low battery, low storage
      {"camera", "1", {"2", "6"}},
      {"camera", "0,1", {"2", "3", "4", "5", "6"}},
      {"camera", "", {"2", "3", "4", "5", "6"}},
      {"station", "0", {"11"}},
      {"station", "2", {"12"}},  // any single value but "0" selects the stations seen within 50 hours
      {"station", "0,1", {"11", "12"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.category) + " status=" + c.status);
    json::value v = Get(std::string("&category=") + c.category + "&status=" + Pct(c.status));
    ASSERT_EQ(v.at("code").as_int64(), 200) << json::serialize(v);
    EXPECT_EQ(Zorids(v), c.want);
    EXPECT_EQ(v.at("data").at("total").as_int64(), static_cast<int64_t>(c.want.size()));
  }

  // Row health as listed.
  json::value all = Get("&category=camera");
  // Rows are keyed by zorid, so the checks below do not depend on list order.
  std::map<std::string, std::pair<int64_t, std::string>> got;
  for (const auto& row : all.at("data").at("list").as_array()) {
    got[std::to_string(row.at("zorid").as_int64())] = {row.at("status").as_int64(),
                                                       std::string(row.at("disk").as_string())};
  }
  // Cap 2097152 minus used 1572864 leaves 524288, shown as 0.50G/2.00G and below the 1048576
  // limit.
  EXPECT_EQ(got["5"], (std::pair<int64_t, std::string>{2, "0.50G/2.00G"}));
  EXPECT_EQ(got["4"].first, 2);
  EXPECT_EQ(got["3"].first, 0);
  EXPECT_EQ(got["6"].first, 1);
}

// Each case lands on one side of a limit. The test holds the status filter's choice against the
// status each listed row shows, case by case, for own and partner cameras alike.
TEST_F(Devices, CameraStatusFilterMatchesRowStatus) {
  // Every camera on one side or the other of a health limit, with the status its row shows.
  struct Case {
    const char* props;  // without the type member
    int64_t age_ms;
    int64_t status;
  };
  // A power text counts only if it is a whole int64, otherwise it is 0; a JSON integer counts as
  // it is, and a JSON fraction or boolean counts as 0. Used 1048575.5 of 2097152 leaves 1048576.5
  // (normal), while 1048576.5 leaves 1048575.5 (low). A used of 1e400 leaves the negative largest
  // double, which is low.
  const Case cases[] = {
      {R"("power":"10")", kHourMs, 1},
      {R"("power":"9")", kHourMs, 2},
      {R"("power":"+10")", kHourMs, 1},
      {R"("power":"-10")", kHourMs, 2},
      {R"("power":"10.5")", kHourMs, 2},  // no integer: counts as 0
      {R"("power":"1e1")", kHourMs, 2},
      {R"("power":"abc")", kHourMs, 2},
      {R"("power":"")", kHourMs, 2},
      {R"("power":" 10")", kHourMs, 2},
      {R"("power":"10\n")", kHourMs, 2},
      {R"("power":"9223372036854775807")", kHourMs, 1},
      {R"("power":"9223372036854775808")", kHourMs, 2},  // beyond int64
      {R"("power":null)", kHourMs, 1},
      {R"("power":10)", kHourMs, 1},
      {R"("power":9)", kHourMs, 2},
      {R"("power":10.0)", kHourMs, 2},
      {R"("power":true)", kHourMs, 2},
      {R"("diskCap":"2097152","diskUsed":"1048576")", kHourMs, 1},  // free exactly 1048576
      {R"("diskCap":"2097152","diskUsed":"1048577")", kHourMs, 2},
      {R"("diskCap":"2097152","diskUsed":"1048575.5")", kHourMs, 1},
      {R"("diskCap":"2097152","diskUsed":"1048576.5")", kHourMs, 2},
      {R"("diskCap":"2.097152e6","diskUsed":"1048576")", kHourMs, 1},
      {R"("diskCap":"2097152.","diskUsed":".5")", kHourMs, 1},
      {R"("diskCap":2097152,"diskUsed":1048576)", kHourMs, 1},
      {R"("diskCap":2097152,"diskUsed":1048577)", kHourMs, 2},
      {R"("diskCap":"x","diskUsed":"0")", kHourMs, 2},  // counts as 0
      {R"("diskCap":"2097152 ","diskUsed":"0")", kHourMs, 2},
      {R"("diskCap":"1e400","diskUsed":"0")", kHourMs, 1},  // the largest double
      {R"("diskCap":"2097152","diskUsed":"1e400")", kHourMs, 2},
      {R"("diskCap":"0")", kHourMs, 1},  // storage needs both members
      {R"("diskCap":"0","diskUsed":null)", kHourMs, 1},
      {R"("power":"80","diskCap":"4194304","diskUsed":"0")", 48 * kHourMs, 1},
      {R"("power":"80","diskCap":"4194304","diskUsed":"0")", 48 * kHourMs + 1, 0},
      {R"("power":"5")", 48 * kHourMs + 1, 0},
      {R"("x":1)", kHourMs, 1},
  };
  int seq = 0;
  std::map<std::string, const Case*> by_zorid;
  for (const Case& c : cases) {
    // The zorid is taken before seq is incremented, so the cases get 100, 101 and so on in order,
    // while created still rises with seq.
    const int64_t zorid = 100 + seq;
    AddDevice(zorid, std::string(R"({"type":"camera",)") + c.props + "}", c.age_ms, ++seq);
    by_zorid[std::to_string(zorid)] = &c;
  }
  // A station with low numbers is not a camera and is in none of the camera lists.
  AddDevice(99, R"({"type":"station","power":"1"})", kHourMs, ++seq);
  // Partner cameras at their limit (24 hours) and a second past it.
  AddPartner(1, "P-at-limit", "2024-04-30 08:30:00");
  // One second before the limit text, so this partner is stale, while the one at the limit itself
  // is normal.
  AddPartner(2, "P-stale", "2024-04-30 08:29:59");
  const std::map<std::string, int64_t> partners = {{"P-at-limit", 1}, {"P-stale", 0}};

  // Lists every camera at limit 100, so one page holds them all, and checks that the total equals
  // the number of rows listed.
  auto listed = [&](const std::string& status) {
    json::value v = Get("&category=camera&limit=100" + (status.empty() ? "" : "&status=" + status));
    EXPECT_EQ(v.at("code").as_int64(), 200) << json::serialize(v);
    std::map<std::string, int64_t> out;
    for (const auto& row : v.at("data").at("list").as_array()) {
      const auto& z = row.at("zorid");
      out[z.is_string() ? std::string(z.as_string()) : std::to_string(z.as_int64())] = row.at("status").as_int64();
    }
    EXPECT_EQ(v.at("data").at("total").as_int64(), static_cast<int64_t>(out.size()));
    return out;
  };
  const auto all = listed("");
  const auto unwell = listed("0");
  const auto well = listed("1");
  const auto other = listed("7");  // any single value other than "0" asks for the normal ones
  // Every own camera case and both partners, and nothing else: station 99 stays out.
  ASSERT_EQ(all.size(), by_zorid.size() + partners.size());
  for (const auto& [imei, status] : partners) {
    SCOPED_TRACE(imei);
    ASSERT_TRUE(all.count(imei));
    EXPECT_EQ(all.at(imei), status);
    // Status 0 selects both the offline rows (0) and the low ones (2).
    EXPECT_EQ(unwell.count(imei), status != 1 ? 1u : 0u);
    EXPECT_EQ(well.count(imei), status == 1 ? 1u : 0u);
    // Status 7 must select the same rows as status 1.
    EXPECT_EQ(other.count(imei), well.count(imei));
  }
  for (const auto& [zorid, c] : by_zorid) {
    SCOPED_TRACE(std::string(c->props) + " age " + std::to_string(c->age_ms));
    ASSERT_TRUE(all.count(zorid));
    const int64_t shown = all.at(zorid);
    EXPECT_EQ(shown, c->status);
    EXPECT_EQ(unwell.count(zorid), shown != 1 ? 1u : 0u);
    EXPECT_EQ(well.count(zorid), shown == 1 ? 1u : 0u);
    EXPECT_EQ(other.count(zorid), well.count(zorid));
  }
}

// A station exactly 50 hours old is normal both in the filter and in its row; one millisecond more
// makes it offline.
TEST_F(Devices, StationAtTheLimitIsListedAsNormal) {
  AddDevice(1, R"({"type":"station"})", 50 * kHourMs, 1);
  AddDevice(2, R"({"type":"station"})", 50 * kHourMs + 1, 2);
  EXPECT_EQ(Zorids(Get("&category=station&status=1")), (std::vector<std::string>{"1"}));
  EXPECT_EQ(Zorids(Get("&category=station&status=0")), (std::vector<std::string>{"2"}));
  json::value all = Get("&category=station");
  for (const auto& row : all.at("data").at("list").as_array()) {
    EXPECT_EQ(row.at("status").as_int64(), row.at("zorid").as_int64() == 1 ? 1 : 0);
  }
}

// The zorid parameter is a LIKE pattern matched against own zorids and partner imeis. "12%" finds
// 12, 120, 1234 and partner 1299 but not 512 or 9120, and "12" alone finds only 12. "%77" finds
// only P77 because the own 77 is a sensor. Own rows come newest first, with partners after them.
TEST_F(Devices, ZoridFilterAndOtherCategories) {
  int seq = 0;
  for (int64_t z : {12, 120, 1234, 512, 9120}) AddDevice(z, R"({"type":"camera"})", kHourMs, ++seq);
  AddDevice(77, R"({"type":"sensor"})", kHourMs, ++seq);
  AddDevice(78, R"({"type":"sensor"})", kHourMs, ++seq);

  AddPartner(1, "1299", "2024-05-01 08:00:00");
  AddPartner(2, "P77", "2024-05-01 08:00:00");
  // The filter applies to partner cameras (by imei) as to own ones, so the list and its total
  // hold only the cameras asked for.
  struct Case {
    const char* zorid;
    std::vector<std::string> want;
  };
  // A pattern containing quotes is matched as text and finds nothing.
  const Case cases[] = {
      {"12%", {"1234", "120", "12", "1299"}},
      {"12", {"12"}},
      {"P77", {"P77"}},
      {"%77", {"P77"}},
      {"x' OR '1'='1", {}},
      {"", {"9120", "512", "1234", "120", "12", "1299", "P77"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zorid);
    json::value v = Get(std::string("&category=camera&zorid=") + Pct(c.zorid));
    EXPECT_EQ(Zorids(v), c.want);
    EXPECT_EQ(v.at("data").at("total").as_int64(), static_cast<int64_t>(c.want.size()));
  }

  json::value sensors = Get("&category=sensor");
  EXPECT_EQ(sensors.at("data").at("total").as_int64(), 2);
  EXPECT_TRUE(sensors.at("data").at("list").as_array().empty());

  // With slabel the reply's data is the status label list, value 1 then 0, in place of the device
  // list.
  json::value labels = Get("&category=camera&slabel=0");
  EXPECT_EQ(ruta::WriteJson(labels), R"({"code":200,"data":[{"label":"正常","val":"1"},{"label":"异常","val":"0"}],)"
                                     R"("message":"ok"})");
  // An unknown category gives null data.
  json::value none = Get("&category=bogus&slabel");
  EXPECT_EQ(ruta::WriteJson(none), R"({"code":200,"data":null,"message":"ok"})");

  // A page below 1 is taken as page 1: the same reply, never a database error.
  json::value first = Get("&category=camera&page=1");
  ASSERT_EQ(first.at("code").as_int64(), 200);
  EXPECT_FALSE(first.at("data").at("list").as_array().empty());
  // Pages 0 and -1 must serialize to exactly the reply for page 1.
  for (const char* page : {"&category=camera&page=0", "&category=camera&page=-1"}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(ruta::WriteJson(Get(page)), ruta::WriteJson(first));
  }
}

// An edit sets only the members given in the form into props: name changes, while longitude, power
// and type stay.
TEST_F(Devices, EditDeleteAndOtherMethods) {
  AddDevice(42, R"({"type":"camera","name":"old","longitude":"120.1","latitude":"30.1","power":"77"})", kHourMs, 1);
  json::value ok = Call(device_, "POST", "/api/ui/device", "t=" + token_ + "&category=camera&zorid=42&name=" + Pct("北坡"));
  EXPECT_EQ(ruta::WriteJson(ok), R"({"code":200,"data":null,"message":"ok"})");
  auto row = Db().QueryRow("SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.name')) AS n, "
                           "JSON_UNQUOTE(JSON_EXTRACT(props,'$.longitude')) AS lon, "
                           "JSON_UNQUOTE(JSON_EXTRACT(props,'$.power')) AS p, "
                           "JSON_UNQUOTE(JSON_EXTRACT(props,'$.type')) AS t FROM device WHERE zorid=42");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Str("n"), "北坡");
  EXPECT_EQ(row->Str("lon"), "120.1");
  EXPECT_EQ(row->Str("p"), "77");
  EXPECT_EQ(row->Str("t"), "camera");

  // An empty member is stored as an empty text rather than removed, and latitude changes in the
  // same request.
  Call(device_, "POST", "/api/ui/device", "t=" + token_ + "&category=camera&zorid=42&longitude=&latitude=31.5");
  row = Db().QueryRow("SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.longitude')) AS lon, "
                      "JSON_UNQUOTE(JSON_EXTRACT(props,'$.latitude')) AS lat FROM device WHERE zorid=42");
  EXPECT_EQ(row->Str("lon"), "");
  EXPECT_EQ(row->Str("lat"), "31.5");

  struct Case {
    const char* method;
    const char* form;
    const char* want;
  };
  // A POST without zorid is refused with 400 and a message, and PUT gets 405.
  const Case cases[] = {
      {"POST", "&category=camera&name=x", R"({"code":400,"data":null,"message":"缺少设备zorid参数"})"},
      {"DELETE", "&category=camera&zorid=42", R"({"code":0,"data":null,"message":""})"},
      {"PUT", "&category=camera&zorid=42", R"({"code":405,"data":null,"message":"Method Not Allowed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(ruta::WriteJson(Call(device_, c.method, std::string("/api/ui/device?t=") + token_ + c.form)), c.want);
  }
  // Editing a device that does not exist answers with code -1.
  json::value missing = Call(device_, "POST", "/api/ui/device", "t=" + token_ + "&category=camera&zorid=999&name=x");
  EXPECT_EQ(missing.at("code").as_int64(), -1);
  // A bad token gives code 401 inside the reply body.
  json::value unauth = Call(device_, "GET", "/api/ui/device?t=nope&category=camera");
  EXPECT_EQ(unauth.at("code").as_int64(), 401);
}

// An edit must change props within the row as it stands when its UPDATE runs, not write back props
// read earlier; otherwise the power that the upstream commits meanwhile would be lost.
TEST_F(Devices, EditKeepsWhatTheUpstreamWritesMeanwhile) {
  AddDevice(42, R"({"type":"camera","name":"old","power":"77","habitat":"A1-B2-20240501"})", kHourMs, 1);
  auto member = [&](const char* key) {
    auto row = Db().QueryRow(std::string("SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.") + key +
                             "')) AS v FROM device WHERE zorid=42");
    return row ? row->Str("v") : std::string("<no row>");
  };

  // The upstream's UPDATE holds the row while the edit arrives; the edit waits for it and must
  // not put the power it may have read before back.
  sqlet::Tx upstream = Db().BeginTx();
  upstream.Exec("UPDATE device SET props=JSON_SET(props,'$.power','33') WHERE zorid=42");
  // Written by the edit thread and read only after join.
  json::value reply;
  std::thread edit([&] {
    reply = Call(device_, "POST", "/api/ui/device", "t=" + token_ + "&category=camera&zorid=42&name=" + Pct("北坡"));
  });
  // Wait until the edit's UPDATE is running, which while the upstream holds the row means it
  // waits for the row lock; then let the upstream commit. Seen either as a lock wait of InnoDB
  // or as the statement in the process list (a busy machine may take seconds to get there).
  bool waiting = false;
  // 6000 rounds of 5 ms allow about 30 seconds. The process-list probe recognizes the edit by the
  // opening text of its statement, so that statement must begin with "UPDATE device SET
  // props=JSON_SET".
  for (int i = 0; i < 6000 && !waiting; ++i) {
    auto w = Db().QueryRow(
        "SELECT (SELECT count(*) FROM information_schema.INNODB_TRX WHERE trx_state='LOCK WAIT') + "
        "(SELECT count(*) FROM information_schema.PROCESSLIST WHERE DB=DATABASE() AND "
        "INFO LIKE 'UPDATE device SET props=JSON_SET%') AS n");
    waiting = w && w->Int("n") > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // EXPECT rather than ASSERT, so the transaction is still committed and the thread joined even
  // when no wait was seen. Destroying a joinable std::thread would terminate the process.
  EXPECT_TRUE(waiting) << "the edit never waited for the upstream's row";
  upstream.Commit();
  edit.join();
  EXPECT_EQ(ruta::WriteJson(reply), R"({"code":200,"data":null,"message":"ok"})");
  // The committed power of 33 survives, alongside the edit's name and the untouched habitat.
  EXPECT_EQ(member("power"), "33");
  EXPECT_EQ(member("name"), "北坡");
  EXPECT_EQ(member("habitat"), "A1-B2-20240501");

  // An upstream UPDATE before the edit survives it as well, and the edit after it too.
  Db().Exec("UPDATE device SET props=JSON_SET(props,'$.power','12','$.diskUsed','5') WHERE zorid=42");
  // An edit made after another upstream change keeps power 12 and diskUsed 5 as the upstream wrote
  // them.
  Call(device_, "POST", "/api/ui/device", "t=" + token_ + "&category=camera&zorid=42&longitude=120.5");
  EXPECT_EQ(member("power"), "12");
  EXPECT_EQ(member("diskUsed"), "5");
  EXPECT_EQ(member("longitude"), "120.5");
  EXPECT_EQ(member("name"), "北坡");
}

// A trigger refuses every UPDATE of device. A refused statement, a missing device with or without
// members to change, and props that are JSON null each give code -1 with the same general message.
TEST_F(Devices, EditThatFailsSaysSo) {
  AddDevice(42, R"({"type":"camera","name":"old"})", kHourMs, 1);
  AddDevice(43, R"(null)", kHourMs, 2);
  Db().Exec("CREATE TRIGGER device_refused BEFORE UPDATE ON device FOR EACH ROW "
            "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'device is read-only'");
  struct Case {
    const char* name;
    const char* form;
  };
  const Case cases[] = {
      {"statement refused", "&zorid=42&name=new"},
      {"no such device", "&zorid=999&name=new"},
      {"no such device, nothing to change", "&zorid=999"},
      {"props is JSON null", "&zorid=43&name=new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::value v = Call(device_, "POST", "/api/ui/device", "t=" + token_ + "&category=camera" + c.form);
    EXPECT_EQ(v.at("code").as_int64(), -1) << json::serialize(v);
    EXPECT_EQ(v.at("message").as_string(), "internal server error");
  }
  // The refused edit left the name as it was.
  auto row = Db().QueryRow("SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.name')) AS n FROM device WHERE zorid=42");
  EXPECT_EQ(row->Str("n"), "old");
  // Nothing to change on a device that exists is still an answer of success.
  json::value same = Call(device_, "POST", "/api/ui/device", "t=" + token_ + "&category=camera&zorid=42");
  // The trigger is still in place, so this 200 shows that an edit with no members issues no UPDATE
  // of the row.
  EXPECT_EQ(same.at("code").as_int64(), 200);
}

// The workbook as openpyxl reads it.
json::value ReadXlsx(const std::string& path) {
  // Runs the dump script named by the build with the configured Python and collects its standard
  // output, a JSON text of sheets and rows. The path goes in single quotes for the shell.
  std::string cmd = std::string(DEVICES_PYTHON) + " " + XLSX_DUMP + " '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the exit status. Any failure yields a JSON null, which callers check with
  // is_object.
  int status = p ? pclose(p) : -1;
  EXPECT_EQ(status, 0) << "openpyxl refused " << path;
  return status == 0 ? json::parse(out) : json::value(nullptr);
}

// The export link's base is the configured address plus /api/resource/ and the archive name. Two
// exports in a row get different numbered names.
TEST_F(Devices, ExportPacksSheetAndKml) {
  AddDevice(42, R"({"type":"camera","name":"北坡","longitude":"120.5","latitude":"30.25","power":"77",)"
                R"("diskCap":"2097152","diskUsed":"1048576"})",
            kHourMs, 1);
  AddPartner(1, "P1", "2024-05-01 08:00:00");
  // Both export with value 1 and a bare export ask for an export.
  json::value first = Get("&category=camera&export=1");
  json::value second = Get("&category=camera&export");
  ASSERT_EQ(first.at("code").as_int64(), 200) << json::serialize(first);
  text_shapes::SignedLink link = text_shapes::SplitSignedLink(first.at("data").as_string());
  ASSERT_TRUE(link.ok) << first.at("data").as_string();
  const std::string prefix = "http://ranger.example:8080/api/resource/";
  ASSERT_EQ(link.base.rfind(prefix, 0), 0u) << link.base;
  std::string name = link.base.substr(prefix.size());
  EXPECT_NE(name, text_shapes::SplitSignedLink(second.at("data").as_string()).base.substr(prefix.size()));
  ASSERT_TRUE(text_shapes::IsNumberedName(name, "红外相机数据", ".zip")) << name;

  // Only the two archives remain in the media directory; the working directories are gone.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(settings_.media_path)) {
    if (e.is_regular_file()) left.push_back(e.path().filename().string());
  }
  // Only the two archives remain: exporting leaves no working files under media.
  EXPECT_EQ(left.size(), 2u);

  std::string unpacked = root_ + "/unpacked";
  fs::create_directories(unpacked);
  ASSERT_EQ(std::system(("unzip -qq '" + settings_.media_path + "/" + name + "' -d '" + unpacked + "'").c_str()), 0);
  // The archive holds a workbook and a KML file under fixed names.
  json::value book = ReadXlsx(unpacked + "/红外相机.xlsx");
  ASSERT_TRUE(book.is_object());
  const auto& sheet = book.at("sheets").at(0);
  EXPECT_EQ(sheet.at("name").as_string(), "红外相机列表");
  // A null cell reads as empty; any other cell gives its text value v.
  auto cell = [&](size_t r, size_t c) -> std::string {
    const auto& v = sheet.at("rows").at(r).at(c);
    return v.is_null() ? "" : std::string(v.at("v").as_string());
  };
  const char* header[] = {"zorid", "别名", "剩余电量", "存储空间剩余比", "经度", "纬度", "最后心跳时间", "状态"};
  for (size_t c = 0; c < 8; ++c) EXPECT_EQ(cell(0, c), header[c]);
  // Disk: cap 2097152 minus used 1048576 leaves 1048576, which is 1.00G of 2.00G. The heartbeat
  // text is the report time, an hour before now, in local time.
  const char* own[] = {"42", "北坡", "77%", "1.00G/2.00G", "120.5", "30.25", "2024-05-01 07:30:00", "正常"};
  for (size_t c = 0; c < 8; ++c) EXPECT_EQ(cell(1, c), own[c]);
  // The partner row follows the own row.
  EXPECT_EQ(cell(2, 0), "P1");
  std::string kml = sys::ReadFile(unpacked + "/红外相机位点.kml");
  EXPECT_NE(kml.find("<Placemark><name>42</name>"), std::string::npos) << kml;
  // Partner coordinates come out as longitude,latitude from the partner's lon and lat.
  EXPECT_NE(kml.find("<coordinates>121.5,30.5</coordinates>"), std::string::npos) << kml;
}

// Export links carry exp and sig but no token. The resource endpoint opens such a link without a
// session only when the signature matches this path and exp, and exp has not passed.
TEST_F(Devices, ExportLinksOpenWithoutSessionOnlyAsSigned) {
  AddDevice(42, R"({"type":"camera","name":"北坡"})", kHourMs, 1);
  auto export_link = [&] {
    json::value v = Get("&category=camera&export=1");
    text_shapes::SignedLink link = text_shapes::SplitSignedLink(v.at("data").as_string());
    EXPECT_TRUE(link.ok) << json::serialize(v);
    EXPECT_EQ(std::string(v.at("data").as_string()).find(token_), std::string::npos);
    return link;
  };
  const std::string host = "http://ranger.example:8080";
  text_shapes::SignedLink a = export_link();
  text_shapes::SignedLink b = export_link();
  // exp is in whole seconds since the epoch: now plus one day.
  EXPECT_EQ(a.exp, std::to_string(kNowMs / 1000 + 86400));  // valid for 24 hours by default
  const std::string name_a = a.base.substr((host + "/api/resource/").size());
  const std::string name_b = b.base.substr((host + "/api/resource/").size());
  const std::string path_a = "/api/resource/" + Pct(name_a);
  const std::string path_b = "/api/resource/" + Pct(name_b);
  // Sets index i to '1' when it was '0' and to '0' otherwise, so the signature always differs
  // there.
  auto flip = [](std::string s, size_t i) {
    s[i] = s[i] == '0' ? '1' : '0';
    return s;
  };
  const std::string expired =
      base::Links().Query("/api/resource/" + name_a, kNowMs / 1000 - 86400 - 1);  // expired a second ago

  struct Case {
    const char* name;
    std::string target;
    int status;
  };
  // Index 63 is the last character, so the signature text is 64 characters long. Adding id next to
  // a valid signature is refused too, since the signature covers only the path it was made for.
  const Case refused[] = {
      {"no signature, no token", path_a, 401},
      {"one character of the signature changed", path_a + "?exp=" + a.exp + "&sig=" + flip(a.sig, 17), 401},
      {"last character of the signature changed", path_a + "?exp=" + a.exp + "&sig=" + flip(a.sig, 63), 401},
      {"expiry moved", path_a + "?exp=" + std::to_string(std::stoll(a.exp) + 1) + "&sig=" + a.sig, 401},
      {"expired", path_a + "?" + expired, 401},
      {"signature of another path", path_b + "?exp=" + a.exp + "&sig=" + a.sig, 401},
      {"signature without expiry", path_a + "?sig=" + a.sig, 401},
      {"signed path, other file by id", path_a + "?exp=" + a.exp + "&sig=" + a.sig + "&id=" + Pct(name_b), 401},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    http::Response w = support::Serve(resource_, "GET", c.target);
    EXPECT_EQ(w.Status(), c.status);
    // No file is attached to a refused response.
    EXPECT_EQ(w.FilePath(), "");
    EXPECT_EQ(json::parse(w.Body()).at("message").as_string(), "用户token失效");
  }
  // Both archives are still there: nothing refused touched them.
  EXPECT_TRUE(fs::exists(settings_.media_path + "/" + name_a));
  EXPECT_TRUE(fs::exists(settings_.media_path + "/" + name_b));

  // The signed link itself opens the archive, without a cookie or token, until its last second.
  clock_.Advance(std::chrono::hours(24));
  // At exactly exp the link still opens, so expiry allows now equal to exp.
  http::Response ok = support::Serve(resource_, "GET", path_a + "?exp=" + a.exp + "&sig=" + a.sig);
  EXPECT_EQ(ok.Status(), 200);
  EXPECT_NE(ok.FilePath(), "");
  EXPECT_EQ(support::Serve(resource_, "GET", path_a + "?exp=" + a.exp + "&sig=" + a.sig).Status(), 404);  // handed out once
  // One second past exp, link b no longer opens on its own.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(support::Serve(resource_, "GET", path_b + "?exp=" + b.exp + "&sig=" + b.sig).Status(), 401);
  // The console's token still opens what a link no longer does.
  EXPECT_EQ(support::Serve(resource_, "GET", path_b + "?exp=" + b.exp + "&sig=" + b.sig + "&t=" + token_).Status(), 200);
}

// Video lists run own resources first, newest shoot_ts first, then partner ones, so 12 own plus 25
// partner videos give 37. The photo and the resource with status 1 are left out. Page 2 takes own
// videos 11-12 and then partners 1-8.
TEST_F(Devices, IrCameraVideoPagesContinueWithPartners) {
  for (int i = 1; i <= 12; ++i) {
    Db().Exec("INSERT INTO resource (id, zorid, file_type, r_type_label, shoot_ts, status) VALUES (?, 7, 11, '小视频', ?, 0)",
              {"own" + std::to_string(i), 2000 - i});
  }
  Db().Exec("INSERT INTO resource (id, zorid, file_type, r_type_label, shoot_ts, status) VALUES "
            "('photo', 7, 10, '标清图', 5000, 0), ('deleted', 7, 11, '小视频', 5000, 1)");
  for (int i = 1; i <= 25; ++i) {
    Db().Exec("INSERT INTO ext_resource (id, imei, file_type, r_type_label, shoot_ts, status) VALUES (?, 'P', 11, '小视频', ?, 0)",
              {"ext" + std::to_string(i), 1000 - i});
  }
  Db().Exec("INSERT INTO ext_resource (id, imei, file_type, r_type_label, shoot_ts, status) VALUES "
            "('extphoto', 'P', 10, '标清图', 3000, 0), ('exthd', 'P', 10, '高清图', 3000, 0)");

  auto ids = [](const json::value& v) {
    std::vector<std::string> out;
    for (const auto& r : v.at("data").at("list").as_array()) out.push_back(std::string(r.at("id").as_string()));
    return out;
  };
  struct Case {
    int page;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {1, Seq("own", 1, 10)},
      {2, Concat({"own11", "own12"}, Seq("ext", 1, 8))},
      {3, Seq("ext", 9, 18)},
      {4, Seq("ext", 19, 25)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    json::value v = Call(ircam_, "GET", "/api/ui/ircam?t=" + token_ + "&category=camera&media=s&r_type=" + Pct("小视频") +
                                            "&page=" + std::to_string(c.page));
    ASSERT_EQ(v.at("code").as_int64(), 200) << json::serialize(v);
    const auto& d = v.at("data");
    // photo_t and hd_photo_t count other kinds, which a video list excludes.
    EXPECT_EQ(d.at("total").as_int64(), 37);
    EXPECT_EQ(d.at("photo_t").as_int64(), 0);
    EXPECT_EQ(d.at("hd_photo_t").as_int64(), 0);
    EXPECT_EQ(d.at("video_t").as_int64(), 37);
    EXPECT_EQ(ids(v), c.want);
  }

  // All kinds: partner photos are not counted, partner HD images are.
  json::value all = Call(ircam_, "GET", "/api/ui/ircam?t=" + token_ + "&category=camera&media=s&r_type=" + Pct("全部"));
  EXPECT_EQ(all.at("data").at("total").as_int64(), 39);  // 1 photo, 1 partner HD image, 12 + 25 videos
  EXPECT_EQ(all.at("data").at("photo_t").as_int64(), 1);
  EXPECT_EQ(all.at("data").at("hd_photo_t").as_int64(), 1);
  // Without r_type: own resources only.
  json::value own = Call(ircam_, "GET", "/api/ui/ircam?t=" + token_ + "&category=camera&media=s&limit=100");
  EXPECT_EQ(own.at("data").at("total").as_int64(), 13);
  EXPECT_EQ(own.at("data").at("list").as_array().size(), 13u);
  const auto& row = own.at("data").at("list").at(0);
  // shoot_ts is multiplied by 1000 (5000 becomes 5000000), url is the file server prefix plus the
  // id, and states of -1 mean there is nothing to ask for.
  EXPECT_EQ(ruta::WriteJson(row), R"({"id":"photo","url":"http://files.example/photo","zorid":7,"file_type":10,)"
                                  R"("r_type_label":"标清图","shoot_ts":5000000,"hd_meta_no":"","video_meta_no":"",)"
                                  R"("hd_state":-1,"video_state":-1,"species":[]})");

  // Tags of the photo's event and of the photo itself, each species once, sorted; partner rows
  // carry none.
  Db().Exec("INSERT INTO bio_media (resource_id,zorid,shoot_ts,deployment_id,event_id) VALUES ('photo',7,5000,1,1)");
  // Species come from the photo's media-level tags and from its event's tags, with each name once
  // and the list sorted; the blank tag with an empty name is dropped.
  Db().Exec("INSERT INTO observation (level,event_id,resource_id,deployment_id,zorid,type,scientific_name,classified_at) "
            "VALUES ('event',1,NULL,1,7,'animal','Sus scrofa',0),('media',1,'photo',1,7,'animal','Muntiacus reevesi',0),"
            "('media',1,'photo',1,7,'animal','Sus scrofa',0),('event',1,NULL,1,7,'blank','',0)");
  json::value tagged = Call(ircam_, "GET", "/api/ui/ircam?t=" + token_ + "&category=camera&media=s&limit=100&r_type=" + Pct("全部"));
  // Every other row, own or partner, has an empty species list.
  for (const json::value& r : tagged.at("data").at("list").as_array()) {
    const bool is_photo = r.at("id").as_string() == "photo";
    EXPECT_EQ(ruta::WriteJson(r.at("species")), is_photo ? R"(["Muntiacus reevesi","Sus scrofa"])" : "[]") << r.at("id");
  }
}

// A photo's hd_state and video_state come from its sync_resource row, or are 0 when there is none.
// They are -1 when nothing can be asked for: no meta number, HD for a video resource, a place_date
// that does not match the date ending the camera's habitat, or a camera without a device row.
TEST_F(Devices, IrCameraOnDemandStates) {
  AddDevice(7, R"({"type":"camera","habitat":"A1-B2-20240501"})", kHourMs, 1);
  struct Res {
    const char* id;
    int64_t zorid;
    int file_type;
    const char* label;
    const char* hd;
    const char* video;
    const char* place;
  };
  const Res res[] = {
      {"a", 7, 10, "标清图", "H1", "V1", "20240501"},  // no sync row: both 0
      {"b", 7, 10, "标清图", "H2", "V2", "20240501"},  // sync row: hd 3, video 5
      {"c", 7, 10, "标清图", "H3", "V3", "20240501"},  // hd revoked
      {"d", 7, 10, "标清图", "", "", "20240501"},      // nothing to ask for
      {"e", 7, 11, "小视频", "H5", "V5", "20240501"},  // videos only behind pictures
      {"f", 7, 10, "标清图", "H6", "V6", "20240401"},  // taken before the camera moved here
      {"g", 8, 10, "标清图", "H7", "V7", "20240501"},  // camera without a device row
  };
  // Decreasing shoot_ts puts a first in newest-first order; the map comparison below ignores order
  // anyway.
  int64_t ts = 100;
  for (const Res& r : res) {
    Db().Exec("INSERT INTO resource (id, zorid, file_type, r_type_label, shoot_ts, hd_meta_no, video_meta_no, place_date, "
              "status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)",
              {r.id, r.zorid, r.file_type, r.label, ts--, r.hd, r.video, r.place});
  }
  Db().Exec("INSERT INTO sync_resource (id, zorid, hd_state, video_state) VALUES ('b', 7, 3, 5), ('c', 7, 5, 2)");

  auto states = [&](const std::string& extra) {
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    json::value v = Call(ircam_, "GET", "/api/ui/ircam?t=" + token_ + "&category=camera&media=s&limit=100" + extra);
    for (const auto& r : v.at("data").at("list").as_array()) {
      out[std::string(r.at("id").as_string())] = {r.at("hd_state").as_int64(), r.at("video_state").as_int64()};
    }
    return out;
  };
  using P = std::pair<int64_t, int64_t>;
  std::map<std::string, P> want = {{"a", {0, 0}},  {"b", {3, 5}},   {"c", {-1, 2}},  {"d", {-1, -1}},
                                   {"e", {0, -1}}, {"f", {-1, -1}}, {"g", {-1, -1}}};
  EXPECT_EQ(states(""), want);
  // Lists of HD images or videos offer nothing on demand.
  std::map<std::string, P> videos = {{"e", {-1, -1}}};
  EXPECT_EQ(states("&r_type=" + Pct("小视频")), videos);

  // The camera moves: its photos can no longer be asked for.
  Db().Exec("UPDATE device SET props='{\"type\":\"camera\",\"habitat\":\"A1-B3-20240610\"}' WHERE zorid=7");
  // Once the habitat ends in another date, resource a's place_date no longer matches it.
  EXPECT_EQ(states("&zorid=7").at("a"), (P{-1, -1}));
}

// With media=n the reply numbers own cameras (newest first) and then partner cameras in s. The
// station and the sensor-type partner are left out, and a camera without a name shows "-".
TEST_F(Devices, IrCameraSelectorAndDownloadRequests) {
  AddDevice(7, R"({"type":"camera","name":"北坡"})", kHourMs, 1);
  AddDevice(8, R"({"type":"camera"})", kHourMs, 2);
  AddDevice(9, R"({"type":"station","name":"站"})", kHourMs, 3);
  AddPartner(1, "IMEI1", "2024-05-01 08:00:00");
  AddPartner(2, "SENSOR", "2024-05-01 08:00:00", 0, "sensor");
  json::value sel = Call(ircam_, "GET", "/api/ui/ircam?t=" + token_ + "&category=camera&media=n");
  EXPECT_EQ(ruta::WriteJson(sel.at("data")),
            R"({"total":3,"list":[{"s":1,"zorid":8,"name":"-"},{"s":2,"zorid":7,"name":"北坡"},)"
            R"({"s":3,"zorid":"IMEI1","name":"伙伴IMEI1"}]})");

  struct Case {
    const char* zorid;  // nullptr: no zorid argument
    int64_t want_zorid;  // -1: refused, no row
    const char* want_imei;
  };
  // A download request is queued for an own camera's zorid, for any partner imei (with zorid 0),
  // or for every camera ("全部", an empty zorid or no zorid, giving zorid 0 and an empty imei).
  // Anything else is refused with 403, echoes the zorid text and queues nothing.
  const Case cases[] = {
      {"IMEI1", 0, "IMEI1"},
      {"7", 7, ""},
      {"全部", 0, ""},  // the explicit request for every camera
      {"", 0, ""},
      {nullptr, 0, ""},
      {"not-a-number", -1, ""},
      {"1001", -1, ""},      // no such camera
      {"9", -1, ""},         // a station, not a camera
      {"SENSOR", 0, "SENSOR"},  // a partner device of another type is still the partner's
      {"0", -1, ""},
      {"7%", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zorid ? c.zorid : "(none)");
    // Emptied for each case, so QueryRow sees only this case's request.
    Db().Exec("DELETE FROM download_log");
    std::string q = "/api/ui/ircam?t=" + token_ + "&category=camera&export=1";
    if (c.zorid) q += std::string("&zorid=") + Pct(c.zorid);
    json::value reply = Call(ircam_, "GET", q);
    auto row = Db().QueryRow("SELECT id, zorid, imei, filename, type, status FROM download_log");
    if (c.want_zorid < 0) {
      EXPECT_EQ(reply.at("code").as_int64(), 403) << json::serialize(reply);
      EXPECT_EQ(reply.at("data").as_string(), c.zorid);
      EXPECT_FALSE(reply.at("message").as_string().empty());
      EXPECT_FALSE(row) << "a refused request was queued";
      continue;
    }
    EXPECT_EQ(ruta::WriteJson(reply), R"({"code":200,"data":null,"message":"ok"})");
    ASSERT_TRUE(row);
    // A new request gets a UUID v4 id, no file name yet, type 1 and status 0.
    EXPECT_TRUE(text_shapes::IsUuidV4(row->Str("id"))) << row->Str("id");
    EXPECT_EQ(row->Int("zorid"), c.want_zorid);
    EXPECT_EQ(row->Str("imei"), c.want_imei);
    EXPECT_EQ(row->Str("filename"), "");
    EXPECT_EQ(row->Int("type"), 1);
    EXPECT_EQ(row->Int("status"), 0);
  }
  // The ircam endpoint answers POST with 405.
  json::value post = Call(ircam_, "POST", "/api/ui/ircam", "t=" + token_ + "&category=camera");
  EXPECT_EQ(ruta::WriteJson(post), R"({"code":405,"data":null,"message":"Method Not Allowed"})");
}

// Adding a camera needs an ip not yet registered. A form with an id passes that check and changes
// nothing, and names may repeat.
TEST_F(Devices, VideoCameraRegistry) {
  auto post = [&](const std::string& form) { return ruta::WriteJson(Call(vidcam_, "POST", "/api/ui/vidcam", "t=" + token_ + form)); };
  const std::string ok = R"({"code":200,"data":null,"message":"ok"})";
  EXPECT_EQ(post("&name=cam1&ip=10.0.0.1&ident=admin&pwd=s3cret-pw&longitude=120&latitude=30"), ok);
  EXPECT_EQ(post("&name=cam1b&ip=10.0.0.1&pwd=other"),
            R"({"code":403,"data":null,"message":"ip地址不能添加重复"})");
  EXPECT_EQ(post("&id=5&name=renamed&ip=10.0.0.1&pwd=other"), ok);  // id skips the test; the row stays as it was
  EXPECT_EQ(post("&name=cam2&ip=10.0.0.2&pwd=s3cret-pw"), ok);
  EXPECT_EQ(post("&name=cam1&ip=10.0.0.3"), ok);

  http::Response w = support::Serve(vidcam_, "GET", "/api/ui/vidcam?t=" + token_);
  EXPECT_EQ(w.Body().find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(w.Body().find("pwd"), std::string::npos);
  json::value all = json::parse(w.Body());
  EXPECT_EQ(all.at("data").at("total").as_int64(), 3);
  // Neither the password nor its member name appears in the list, and each row carries the label
  // of status 0.
  for (const auto& row : all.at("data").at("list").as_array()) EXPECT_EQ(row.at("status_lable").as_string(), "离线");

  // The name filter finds the two rows named cam1, which sit at different ips.
  json::value named = Call(vidcam_, "GET", "/api/ui/vidcam?t=" + token_ + "&name=cam1");
  EXPECT_EQ(named.at("data").at("total").as_int64(), 2);
  for (const auto& row : named.at("data").at("list").as_array()) EXPECT_EQ(row.at("name").as_string(), "cam1");
  // The first camera's row keeps its first name and password after the form that carried an id.
  auto first = Db().QueryRow("SELECT id, name, pwd FROM vidcamera WHERE ip='10.0.0.1'");
  EXPECT_EQ(first->Str("name"), "cam1");
  EXPECT_EQ(first->Str("pwd"), "s3cret-pw");

  // DELETE without an id answers ok and removes nothing; with an id it removes that camera,
  // leaving 2.
  EXPECT_EQ(ruta::WriteJson(Call(vidcam_, "DELETE", "/api/ui/vidcam?t=" + token_)), ok);
  EXPECT_EQ(ruta::WriteJson(Call(vidcam_, "DELETE", "/api/ui/vidcam?t=" + token_ + "&id=" + first->Str("id"))), ok);
  EXPECT_EQ(Call(vidcam_, "GET", "/api/ui/vidcam?t=" + token_).at("data").at("total").as_int64(), 2);
  EXPECT_EQ(ruta::WriteJson(Call(vidcam_, "GET", "/api/ui/vidcam?t=" + token_ + "&slabel").at("data")),
            R"([{"label":"正常","val":"1"},{"label":"异常","val":"0"}])");
  EXPECT_EQ(Call(vidcam_, "PUT", "/api/ui/vidcam?t=" + token_).at("code").as_int64(), 405);
}

// A resource name is looked up in the cache under HashPath of the name as written, or in media for
// a zip name. The content type follows the extension, and zip files go out as attachments named as
// they were asked for.
TEST_F(Devices, ResourceFiles) {
  // Writes a file, creating its directories first.
  auto put = [&](const std::string& root, const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << data;
  };
  const std::string cache = settings_.cache_path;
  const std::string media = settings_.media_path;
  put(cache, base::HashPath("A.JPG"), "upper");
  put(cache, base::HashPath("clip.mp4"), "video");
  put(cache, base::HashPath("passwd"), "not the real one");
  put(media, "红外相机数据42.zip", "archive");
  put(media, "x.zip", "plain archive");
  // A file outside both media and cache, under the fixture root.
  put(root_, "secret.zip", "outside the roots");

  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string file;  // the file handed out, "" for none
    const char* type;
    const char* disposition;
  };
  const std::string t = "t=" + token_;
  // Case matters because the hash is of the exact text, so a.jpg has no file. In the id form the
  // file is looked up in media by its last path element: ../../x.zip finds media/x.zip, while
  // ../secret.zip finds nothing. A path name is likewise cut to its last element before hashing,
  // and a name without an extension gets the generic type.
  const Case cases[] = {
      {"hash path of the name as written", "/api/resource/A.JPG?" + t, 200, cache + "/" + base::HashPath("A.JPG"),
       "image/jpeg", ""},
      {"no lower-case twin", "/api/resource/a.jpg?" + t, 404, "", "text/plain; charset=utf-8", ""},
      {"video type", "/api/resource/clip.mp4?" + t, 200, cache + "/" + base::HashPath("clip.mp4"), "video/mp4", ""},
      {"the route alone", "/api/resource?" + t, 404, "", "text/plain; charset=utf-8", ""},
      {"id form of an archive", "/api/resource?id=" + Pct("红外相机数据42.zip") + "&" + t, 200,
       media + "/红外相机数据42.zip", "application/octet-stream", "attachment; filename=\"红外相机数据42.zip\""},
      {"id with directories", "/api/resource?id=" + Pct("../../x.zip") + "&" + t, 200, media + "/x.zip",
       "application/octet-stream", "attachment; filename=\"../../x.zip\""},
      {"id of a file outside", "/api/resource?id=" + Pct("../secret.zip") + "&" + t, 404, "", "text/plain; charset=utf-8",
       ""},
      {"encoded traversal", "/api/resource/..%2F..%2Fetc%2Fpasswd?" + t, 200, cache + "/" + base::HashPath("passwd"),
       "application/octet-stream", ""},
      {"plain archive by path", "/api/resource/x.zip?" + t, 200, media + "/x.zip", "application/octet-stream",
       "attachment; filename=\"x.zip\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response w = support::Serve(resource_, "GET", c.target);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    EXPECT_EQ(w.FilePath(), c.file);
    EXPECT_EQ(w.Header().Get("Content-Type"), c.type);
    EXPECT_EQ(w.Header().Get("Content-Disposition"), c.disposition);
    // Every 404 carries the same plain text body.
    if (c.status == 404) {
      EXPECT_EQ(w.Body(), "Not Found\n");
    }
  }

  // An export archive by path: handed out once, from a claimed copy; then 404.
  http::Response once = support::Serve(resource_, "GET", "/api/resource/" + Pct("红外相机数据42.zip") + "?" + t);
  EXPECT_EQ(once.Status(), 200);
  EXPECT_EQ(once.Header().Get("Content-Disposition"), "attachment; filename=\"红外相机数据42.zip\"");
  ASSERT_NE(once.FilePath().find("/.served/"), std::string::npos) << once.FilePath();
  EXPECT_EQ(sys::ReadFile(once.FilePath()), "archive");
  EXPECT_FALSE(fs::exists(media + "/红外相机数据42.zip"));
  EXPECT_EQ(support::Serve(resource_, "GET", "/api/resource/" + Pct("红外相机数据42.zip") + "?" + t).Status(), 404);
  // The claimed copy outlives the response (a later sweep removes it).
  support::Serve(resource_, "GET", "/api/resource/x.zip?" + t);
  // Serving another file does not remove the earlier claimed copy.
  EXPECT_TRUE(fs::exists(once.FilePath()));

  // Token: missing or wrong gives HTTP 401 with the envelope; the cookie serves as well.
  for (const std::string& target : {std::string("/api/resource/A.JPG"), std::string("/api/resource/A.JPG?t=wrong")}) {
    SCOPED_TRACE(target);
    http::Response w = support::Serve(resource_, "GET", target);
    EXPECT_EQ(w.Status(), 401);
    EXPECT_EQ(w.FilePath(), "");
    EXPECT_EQ(json::parse(w.Body()).at("message").as_string(), "用户token失效");
  }
  // Here the token travels as the cookie rather than in the query.
  EXPECT_EQ(support::Serve(resource_, "GET", "/api/resource/A.JPG", "", "t=" + token_).Status(), 200);
  http::Response post = support::Serve(resource_, "POST", "/api/resource/A.JPG?" + t);
  // Other methods get 405 with a plain text body rather than the JSON envelope.
  EXPECT_EQ(post.Status(), 405);
  EXPECT_EQ(post.Body(), "method not allowed\n");
  http::Response pre = support::Serve(resource_, "OPTIONS", "/api/resource/A.JPG");
  // A preflight request needs no token and allows any origin.
  EXPECT_EQ(pre.Status(), 200);
  EXPECT_EQ(pre.Header().Get("Access-Control-Allow-Origin"), "*");
}

}  // namespace

// Open-API forwarding and the settings endpoints seen from outside: the real binary, a scratch
// database, and an in-process partner platform that records what it receives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <boost/json/parse.hpp>

#include "e2e/harness.h"
#include "http/server.h"
#include "openapi/testing/fake_partner.h"
#include "openapi/testing/silent_listener.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"
#include "sys/time.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;
using e2e::Reply;
using e2e::Service;
using openapi_testing::FakePartner;

// 86400000 ms is 24 hours; the case tables below build row ages from it, so 31 * kDay is a row
// created 31 days before the test's clock reading.
constexpr int64_t kDay = 86400000;

// Wall-clock milliseconds since the epoch, the same unit the heartbeat and openapi_data `created`
// columns and the progress mark use, so seeded times compare directly with what the service
// writes.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using support::Eventually;
// The wait an outcome of this suite gets unless a test says otherwise.
constexpr std::chrono::seconds kWait{20};

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string, so a
// wait comparing it to a number simply keeps polling until the service has written it.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// as_string throws when the value is not a JSON string, which surfaces as a test failure rather
// than a wrong comparison.
std::string Str(const boost::json::value& v) { return std::string(v.as_string()); }

// One openapi_data row as the tests inspect it; props stays as the stored text, never parsed.
struct Row {
  std::string id, type, props;
  int64_t status = 0, counts = 0, created = 0;
};

// Keyed by id so tests can look rows up by name; note that operator[] on an absent id inserts a
// default Row with every number zero.
std::map<std::string, Row> Rows(Service& s) {
  std::map<std::string, Row> out;
  sqlet::Rows rows = s.Db().Query("SELECT id, type, status, counts, props, created FROM openapi_data");
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    // The braces fill Row in its declaration order (id, type, props, then status, counts,
    // created), not the SELECT's column order, so a change to either must keep them paired by
    // name.
    out[r.Str("id")] = Row{r.Str("id"), r.Str("type"), r.Str("props"), r.Int("status"), r.Int("counts"),
                           r.Int("created")};
    return true;
  });
  return out;
}

// The where text is pasted into the SQL unescaped, so callers pass only fixed strings; -1 marks
// that no result row came back, which is distinct from a table with zero rows.
int64_t CountRows(Service& s, const std::string& where = "1=1") {
  auto r = s.Db().QueryRow("SELECT COUNT(*) AS n FROM openapi_data WHERE " + where);
  return r ? r->Int("n") : -1;
}

// Points the three forwarded kinds at paths on the fake partner so calls can be told apart by
// path; the two iot keys are written as empty strings.
void WriteUrls(Service& s, FakePartner& p) {
  std::ofstream(s.Path("openapi.yaml")) << "station_hb: " << p.Url("/station") << "\nircam_hb: " << p.Url("/ircam")
                                        << "\nircam_data: " << p.Url("/data") << "\niot_hb: ''\niot_data: ''\n";
}

// With start off the binary is not launched yet, letting a test seed the database and files that
// must be in place before the service first looks at them.
Service::Options NotStarted() {
  Service::Options o;
  o.start = false;
  return o;
}

// The table the service would create at start, made beforehand so rows can wait in it.
void CreateTable(Service& s) { s.ExecFile(e2e::SourceDir() + "/schema/openapi_data.sql"); }

// 250 seeded heartbeats plus one worked camera example give 251 rows to forward; 120 sensor
// heartbeats must be skipped yet still move the mark.
TEST(Openapi, FirstStartForwardsEveryHeartbeatAHundredAPass) {
  FakePartner partner;
  partner.On("/station", 200, openapi_testing::kAccepted);
  partner.On("/ircam", 200, R"({"code":200,"success":true,"msg":"stored"})");
  Service s(NotStarted());
  WriteUrls(s, partner);
  // An hour in the past so every created time is already over and base + i keeps insertion order
  // equal to time order.
  const int64_t base = NowMs() - 3600000;
  int stations = 0;
  // i % 5 == 0 marks stations: i = 0, 5, …, 245 gives 50 stations and 200 cameras, each camera
  // with its own habitat code.
  for (int i = 0; i < 250; ++i) {
    bool station = i % 5 == 0;
    stations += station;
    std::string props = station ? R"({"type":"station"})"
                                : R"({"type":"camera","habitat":"R01-K)" + std::to_string(i) + R"(-x","power":50})";
    s.Db().Exec("INSERT INTO heartbeat (device_id, props, created) VALUES (?, ?, ?)", {1000 + i, props, base + i});
  }
  // The camera heartbeat of the worked example, and heartbeats of other kinds, which are passed over.
  s.Db().Exec("INSERT INTO heartbeat (device_id, props, created) VALUES (77, ?, ?)",
              {R"({"type":"camera","habitat":"R01-C23-x","diskCap":32000,"diskUsed":"1200","power":87.9})", base + 300});
  // Sensor heartbeats at base+400 to base+519 are the newest of all, so the mark can only reach
  // its final value by passing over them.
  for (int i = 0; i < 120; ++i)
    s.Db().Exec("INSERT INTO heartbeat (device_id, props, created) VALUES (5, '{\"type\":\"sensor\"}', ?)", {base + 400 + i});
  s.Start();

  // base + 519 is the last sensor heartbeat (base + 400 + 119): the mark lands on the newest
  // heartbeat read even though that kind produces no row.
  ASSERT_TRUE(Eventually([&] { return fs::exists(s.Path("progress")) && ReadText(s.Path("progress")) ==
                                                                          std::to_string(base + 519); }, kWait))
      << ReadText(s.Path("progress"));
  std::map<std::string, Row> rows = Rows(s);
  // 250 seeded rows plus device 77 make 251; none of the 120 sensor heartbeats adds a row.
  ASSERT_EQ(rows.size(), 251u);
  std::vector<int64_t> made;
  for (const auto& [id, r] : rows) {
    // Status 4 with counts 1 is what a row gets when its first attempt is accepted; the later
    // tests' case names call 4 delivered.
    EXPECT_EQ(r.status, 4) << r.props;
    EXPECT_EQ(r.counts, 1);
    made.push_back(r.created);
  }
  // 50 stations to /station and the remaining 201 cameras, including device 77, to /ircam.
  EXPECT_EQ(partner.Count("/station"), static_cast<size_t>(stations));
  EXPECT_EQ(partner.Count("/ircam"), 251u - stations);
  for (const auto& c : partner.Calls("/station")) {
    EXPECT_EQ(c.body.find("camera_code"), std::string::npos) << c.body;
    EXPECT_EQ(c.content_type, "application/json");
    EXPECT_EQ(c.method, "POST");
  }
  // Worked example traced from the device-77 props: habitat R01-C23-x yields camera_code C23,
  // diskCap 32000 becomes sd_space, the string "1200" becomes the number 1200, power 87.9 becomes
  // SOC 87 (cut, not rounded), and comm_time is created to the second; compared as an exact
  // string, so key order and number format matter too.
  std::string example = R"({"camera_code":"C23","comm_time":")" + sys::FormatDateTimeSec((base + 300) / 1000) +
                        R"(","sd_space":32000,"sd_free_space":1200,"SOC":87})";
  bool seen = false;
  for (const auto& c : partner.Calls("/ircam")) seen = seen || c.body == example;
  EXPECT_TRUE(seen) << example;

  // Rows were made in passes a second apart (rows of one pass milliseconds apart): group them
  // by the gaps between their times.
  std::sort(made.begin(), made.end());
  // Starts with a group of one; any gap over 900 ms opens a new group, so 251 rows sent 100 per
  // pass should read as 100, 100, 51.
  std::vector<int> passes = {1};
  for (size_t i = 1; i < made.size(); ++i) {
    if (made[i] - made[i - 1] > 900) passes.push_back(0);
    ++passes.back();
  }
  EXPECT_GE(passes.size(), 3u);
  EXPECT_EQ(passes[0], 100);
  for (int n : passes) EXPECT_LE(n, 100);
  EXPECT_TRUE(partner.Unexpected().empty());
}

TEST(Openapi, DeadPartnerDoesNotStopHeartbeatsFromBeingRecorded) {
  // The station partner refuses connections; the camera partner answers. Station heartbeats
  // are still recorded, as pending for the sender (no attempt was answered), and the mark
  // moves past them.
  FakePartner partner;
  partner.On("/ircam", 200, openapi_testing::kAccepted);
  Service s(NotStarted());
  // ClosedPort gives a loopback port with nothing listening, so every station post fails to
  // connect; only two keys are written, the others are absent from the file.
  std::ofstream(s.Path("openapi.yaml")) << "station_hb: http://127.0.0.1:" << openapi_testing::ClosedPort()
                                        << "/station\nircam_hb: " << partner.Url("/ircam") << "\n";
  const int64_t base = NowMs() - 3600000;
  // Even i are stations (0, 2, 4), odd i cameras (1, 3, 5), so three rows of each type and a final
  // mark of base + 5.
  for (int i = 0; i < 6; ++i) {
    std::string props = i % 2 ? R"({"type":"camera","habitat":"R01-C9-x"})" : R"({"type":"station"})";
    s.Db().Exec("INSERT INTO heartbeat (device_id, props, created) VALUES (?, ?, ?)", {10 + i, props, base + i});
  }
  s.Start();
  ASSERT_TRUE(Eventually([&] { return ReadText(s.Path("progress")) == std::to_string(base + 5); }, kWait))
      << ReadText(s.Path("progress"));
  std::map<std::string, Row> rows = Rows(s);
  ASSERT_EQ(rows.size(), 6u);
  for (const auto& [id, r] : rows) {
    SCOPED_TRACE(r.type);
    // A refused connection counts as no answered attempt: station rows stay at status 1 with
    // counts 0, while camera rows are delivered as 4 with counts 1.
    EXPECT_EQ(r.status, r.type == "station_hb" ? 1 : 4);
    EXPECT_EQ(r.counts, r.type == "station_hb" ? 0 : 1);
  }
  EXPECT_EQ(partner.Count("/ircam"), 3u);
  EXPECT_NE(s.AllLogs().find("not delivered, left pending for the sender"), std::string::npos);
}

TEST(Openapi, SenderKeepsTheRetryWaitsAndSendsNewDataAtOnce) {
  FakePartner partner;
  partner.On("/station", 200, openapi_testing::kAccepted);
  partner.On("/ircam", 200, openapi_testing::kAccepted);
  partner.On("/data", 200, R"({"code":200,"success":false})");
  Service s(NotStarted());
  WriteUrls(s, partner);
  const int64_t now = NowMs();
  // age is subtracted from now to make created, so retry waits here are measured from the row's
  // creation time.
  struct Case {
    const char* id;
    const char* type;
    int64_t status, counts, age;
    bool sent;
    int64_t want_status, want_counts;
  };
  CreateTable(s);
  // Traced waits: after one attempt a row is not resent at 23 h but is at 25 h; after two attempts
  // not at 2 days but at 3 days and a minute; status 3 rows are never resent; a fresh status 1 row
  // goes out in the first pass.
  const Case cases[] = {
      {"data-new", "ircam_data", 1, 0, 0, true, 2, 1},  // success false: a failed attempt
      {"hb-23h", "ircam_hb", 2, 1, kDay - 3600000, false, 2, 1},
      {"hb-25h", "ircam_hb", 2, 1, kDay + 3600000, true, 4, 2},
      {"st-2d", "station_hb", 2, 2, 2 * kDay, false, 2, 2},
      {"st-3d", "station_hb", 2, 2, 3 * kDay + 60000, true, 4, 3},
      {"hb-given-up", "ircam_hb", 3, 4, 4 * kDay, false, 3, 4},
  };
  for (const Case& c : cases) {
    // props is a JSON object naming the row's id; the sender is expected to post it unchanged,
    // which is how the tally below maps partner calls back to rows.
    s.Db().Exec("INSERT INTO openapi_data (id, type, status, counts, props, created) VALUES (?, ?, ?, ?, ?, ?)",
                {c.id, c.type, c.status, c.counts, R"({"id":")" + std::string(c.id) + R"("})", now - c.age});
  }
  s.Start();
  // Rows go out oldest first and the new data row is the newest: once it changed, the first
  // pass has seen every row.
  ASSERT_TRUE(Eventually([&] { return Rows(s)["data-new"].counts == 1; }, kWait));
  std::map<std::string, Row> rows = Rows(s);
  std::map<std::string, int> sent;
  // Bodies from all three paths are tallied together, so the check counts sends per row regardless
  // of which partner path took them.
  for (const char* path : {"/station", "/ircam", "/data"})
    for (const auto& c : partner.Calls(path)) ++sent[c.body];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Each row must be sent exactly once when due and never otherwise, so a second send within one
    // pass also fails here.
    EXPECT_EQ(sent[R"({"id":")" + std::string(c.id) + R"("})"], c.sent ? 1 : 0);
    EXPECT_EQ(rows[c.id].status, c.want_status);
    EXPECT_EQ(rows[c.id].counts, c.want_counts);
  }
  EXPECT_TRUE(partner.Unexpected().empty());
}

// Rows finished as given up (3) or delivered (4) are removed once older than a threshold lying
// between 29 and 31 days; pending (1) and retrying (2) rows stay at any age.
TEST(Openapi, DailyCleanUpRemovesOnlyOldFinishedRows) {
  Service s(NotStarted());  // no URL file: nothing is sent, pending rows stay pending
  const int64_t now = NowMs();
  struct Case {
    const char* id;
    int64_t status;
    int64_t age;
    bool gone;
  };
  CreateTable(s);
  const Case cases[] = {
      {"given-up-31d", 3, 31 * kDay, true}, {"delivered-31d", 4, 31 * kDay, true},
      {"delivered-29d", 4, 29 * kDay, false}, {"pending-40d", 1, 40 * kDay, false},
      {"retrying-40d", 2, 40 * kDay, false},
  };
  for (const Case& c : cases) {
    s.Db().Exec("INSERT INTO openapi_data (id, type, status, counts, props, created) VALUES (?, 'ircam_hb', ?, 1, '{}', ?)",
                {c.id, c.status, now - c.age});
  }
  s.Start();
  // Five rows seeded, two expected removed, so three remain once the clean-up has run.
  ASSERT_TRUE(Eventually([&] { return CountRows(s) == 3; }, kWait)) << CountRows(s);
  std::map<std::string, Row> rows = Rows(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(rows.count(c.id), c.gone ? 0u : 1u);
  }
}

TEST(Openapi, UrlFileThatDoesNotParseStopsTheStart) {
  Service s(NotStarted());
  // An unclosed flow sequence is not valid YAML; the binary is run directly so its exit code and
  // standard error can be checked.
  std::ofstream(s.Path("openapi.yaml")) << "station_hb: [http://a\n";
  e2e::RunResult r = e2e::RunBinary({"-conf", s.ConfigPath()}, s.Dir());
  EXPECT_EQ(r.exit_code, 1);
  // The error must name the URL file and point the operator at the service's logs directory.
  EXPECT_NE(r.err.find(s.Path("openapi.yaml")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("for more info, see '" + s.Dir() + "/logs'"), std::string::npos) << r.err;
}

TEST(Openapi, UnreadableMarkKeepsTheCollectorFromStarting) {
  Service s(NotStarted());
  // A directory where the mark file should be makes the mark unreadable, so the collector must not
  // start even with a heartbeat waiting.
  fs::create_directories(s.Path("progress"));
  s.Db().Exec("INSERT INTO heartbeat (device_id, props, created) VALUES (1, '{\"type\":\"station\"}', 1)");
  s.Start();
  ASSERT_TRUE(Eventually([&] { return s.AllLogs().find("heartbeat collector not started") != std::string::npos; }, kWait))
      << s.AllLogs();
  // No row was made from the waiting heartbeat, and the settings API below still answers.
  EXPECT_EQ(CountRows(s), 0);
  // The rest of the service runs.
  EXPECT_EQ(s.Get("/api/ui/settings/openapi?t=" + s.Login("admin")).Json().at("code").as_int64(), 200);
}

TEST(Settings, ReadsBeforeAnySave) {
  Service s;
  std::string t = s.Login("admin");
  Reply urls = s.Get("/api/ui/settings/openapi?t=" + t);
  // Compared byte for byte, so key order, four-space indent and the trailing newline are all part
  // of the expected reply.
  EXPECT_EQ(urls.body,
            "{\n    \"code\": 200,\n    \"data\": {\n        \"station_hb\": \"\",\n        \"ircam_hb\": \"\",\n"
            "        \"ircam_data\": \"\",\n        \"iot_hb\": \"\",\n        \"iot_data\": \"\"\n    },\n"
            "    \"message\": \"ok\"\n}\n");
  Reply basic = s.Get("/api/ui/settings/basic?t=" + t);
  // With no monitor file, name and address are empty and status reads 0.
  EXPECT_EQ(basic.body,
            "{\n    \"code\": 200,\n    \"data\": {\n        \"name\": \"\",\n        \"addr\": \"\",\n"
            "        \"status\": 0\n    },\n    \"message\": \"ok\"\n}\n");
  // A monitor file holding only a name and an address reads as switched on.
  std::ofstream(s.Path("monitor.yaml")) << "name: 站点\naddr: 10.0.0.9:8000/up\n";
  auto v = s.Get("/api/ui/settings/basic?t=" + t).Json();
  EXPECT_EQ(Str(v.at("data").at("name")), "站点");
  EXPECT_EQ(Str(v.at("data").at("addr")), "10.0.0.9:8000/up");
  EXPECT_EQ(v.at("data").at("status").as_int64(), 1);
  // Without a valid token: HTTP 401.
  Reply bad = s.Get("/api/ui/settings/basic?t=nope");
  EXPECT_EQ(bad.status, 401);
  // The token failure is reported both by the HTTP status and by the JSON message.
  EXPECT_EQ(Str(bad.Json().at("message")), "用户token失效");
}

TEST(Settings, OpenapiSavesOnlyWhenEveryAddressAnswers) {
  // /ok answers 200 with an empty body, /gone answers 404, and /post-only answers 405 to every
  // method but POST; Unexpected at the end shows probes touched only these paths.
  FakePartner site;
  site.On("/ok", 200, "");
  site.On("/gone", 404, "");
  site.On("/post-only", [](const http::Request& r) {
    return FakePartner::Reply{r.method == "POST" ? 200 : 405, openapi_testing::kAccepted};
  });
  std::string host = "127.0.0.1:" + std::to_string(site.Port());
  Service s;
  std::string t = s.Login("admin");
  const std::string route = "/api/ui/settings/openapi?t=" + t;

  // All empty: saved as five empty values (the file is written, not merely still missing).
  ASSERT_FALSE(fs::exists(s.Path("openapi.yaml")));
  // A form with no address keys at all still saves, writing each of the five keys as an empty
  // string.
  Reply empty = s.PostForm(route, "type=1");
  EXPECT_EQ(empty.Json().at("code").as_int64(), 200) << empty.body;
  EXPECT_EQ(Str(empty.Json().at("message")), "ok");
  EXPECT_EQ(ReadText(s.Path("openapi.yaml")),
            "station_hb: \"\"\nircam_hb: \"\"\nircam_data: \"\"\niot_hb: \"\"\niot_data: \"\"\n");
  EXPECT_EQ(s.Get(route).Json().at("data"),
            boost::json::parse(R"({"station_hb":"","ircam_hb":"","ircam_data":"","iot_hb":"","iot_data":""})"));

  // Saved with the scheme put in front of an address given without one.
  Reply good = s.PostForm(route, "station_hb=" + host + "/ok&ircam_hb=http://" + host + "/ok");
  ASSERT_EQ(good.Json().at("code").as_int64(), 200) << good.body;
  auto saved = s.Get(route).Json().at("data");
  EXPECT_EQ(Str(saved.at("station_hb")), "http://" + host + "/ok");
  EXPECT_EQ(Str(saved.at("ircam_hb")), "http://" + host + "/ok");
  // Kept to prove that each failed save below leaves the file byte for byte unchanged.
  const std::string file = ReadText(s.Path("openapi.yaml"));

  struct Case {
    const char* name;
    const char* bad_path;
  };
  // The /post-only case fails, so a probe that draws anything but 200, here a 405 for a non-POST
  // probe, counts as a failed address.
  for (const Case& c : {Case{"404", "/gone"}, Case{"POST-only partner", "/post-only"}}) {
    SCOPED_TRACE(c.name);
    std::string form = "station_hb=" + host + "/ok&ircam_hb=" + host + "/ok&ircam_data=" + host + c.bad_path +
                       "&iot_hb=" + host + "/ok&iot_data=http://" + host + "/ok";
    Reply r = s.PostForm(route, form);
    auto v = r.Json();
    // The transport status stays 200; failure is reported only by code 503 in the body.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(v.at("code").as_int64(), 503) << r.body;
    EXPECT_EQ(Str(v.at("message")), "error");
    const auto& d = v.at("data").as_object();
    // Five keys times three fields: name_err (1 answered, 0 failed), name_val (scheme added) and
    // the bare name holding the address as typed.
    EXPECT_EQ(d.size(), 15u);
    for (const char* key : {"station_hb", "ircam_hb", "ircam_data", "iot_hb", "iot_data"}) {
      SCOPED_TRACE(key);
      bool bad = std::string(key) == "ircam_data";
      EXPECT_EQ(d.at(std::string(key) + "_err").as_int64(), bad ? 0 : 1);
      EXPECT_EQ(Str(d.at(std::string(key) + "_val")).rfind("http://" + host, 0), 0u);
    }
    EXPECT_EQ(Str(d.at("ircam_data")), host + c.bad_path);  // as given
    EXPECT_EQ(ReadText(s.Path("openapi.yaml")), file);
  }
  EXPECT_TRUE(site.Unexpected().empty());
}

TEST(Settings, BasicSavesTheAddressAsGivenAndRunsTheMonitorTool) {
  FakePartner site;
  site.On("/store", 200, "");
  site.On("/gone", 404, "");
  std::string host = "127.0.0.1:" + std::to_string(site.Port());
  Service s(NotStarted());
  // The monitor tool stand-in records its arguments and what the settings file held.
  std::string tool = s.Path("taral");
  std::ofstream(tool) << "#!/bin/sh\necho \"args=$*\" > " << s.Path("taral.args") << "\ncat " << s.Path("monitor.yaml")
                      << " >> " << s.Path("taral.args") << "\necho monitor restarted\n";
  fs::permissions(tool, fs::perms::owner_all);
  ::setenv("RANVEL_MONITOR_TOOL", tool.c_str(), 1);
  s.Start();
  ::unsetenv("RANVEL_MONITOR_TOOL");
  std::string t = s.Login("admin");
  const std::string route = "/api/ui/settings/basic?t=" + t;

  // The probe to /gone fails: data echoes the address with a scheme added, addr_err 0 and the
  // name, and neither the file nor the tool run happens.
  Reply failed = s.PostForm(route, "name=n1&status=1&addr=" + host + "/gone");
  auto fv = failed.Json();
  EXPECT_EQ(fv.at("code").as_int64(), 503) << failed.body;
  EXPECT_EQ(fv.at("data"), boost::json::parse(R"({"addr":"http://)" + host + R"(/gone","addr_err":0,"name":"n1"})"));
  EXPECT_FALSE(fs::exists(s.Path("monitor.yaml")));
  EXPECT_FALSE(fs::exists(s.Path("taral.args")));

  // %20 decodes to spaces around the address; the stored value has them stripped but, unlike the
  // openapi addresses, gets no scheme.
  Reply ok = s.PostForm(route, "name=n1&status=1&addr=%20" + host + "/store%20");
  ASSERT_EQ(ok.Json().at("code").as_int64(), 200) << ok.body;
  auto v = s.Get(route).Json().at("data");
  EXPECT_EQ(Str(v.at("addr")), host + "/store");  // stripped, no scheme added
  EXPECT_EQ(Str(v.at("name")), "n1");
  EXPECT_EQ(v.at("status").as_int64(), 1);
  std::string seen = ReadText(s.Path("taral.args"));
  EXPECT_EQ(seen.rfind("args=start\n", 0), 0u) << seen;
  EXPECT_NE(seen.find(host + "/store"), std::string::npos) << seen;  // the file was written first
  EXPECT_TRUE(Eventually([&] {
    return s.AllLogs().find("配置监控地址执行命令返回:[monitor restarted") != std::string::npos;
  }, kWait)) << s.AllLogs();
  // One probe per successful save: the earlier failed save went to /gone, not /store.
  EXPECT_EQ(site.Count("/store"), 1u);
  EXPECT_TRUE(site.Unexpected().empty());
}

}  // namespace

namespace {

// A loopback server that answers every request with a 302 to target, counting the requests.
class Redirector {
 public:
  // Port 0 lets the system choose a free port; Listen runs before the serving thread starts so
  // Address is valid as soon as the constructor returns.
  explicit Redirector(std::string target) : target_(std::move(target)) {
    http::ServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.threads = 2;
    // The handler runs on the server's threads while the test reads Hits, hence the atomic
    // counter; every request gets a 302 to target with no body.
    server_ = std::make_unique<http::Server>(o, [this](http::Response& w, http::Request&) {
      ++hits_;
      w.Header().Set("Location", target_);
      w.WriteHeader(302);
    });
    server_->Listen();
    thread_ = std::thread([this] { server_->Serve(); });
  }
  // Stops the server before joining, so Serve returns and the join cannot block; this runs before
  // any member is destroyed.
  ~Redirector() {
    server_->Stop();
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  int Hits() const { return hits_.load(); }

 private:
  std::string target_;
  std::atomic<int> hits_{0};
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// With private addresses disallowed, a loopback address is refused before any connection, whether
// given directly or as the redirector's own address, so no probe can reach the listener behind it.
TEST(Settings, ProbesToLoopbackAreRefusedBeforeAnyConnectionDirectlyOrThroughARedirect) {
  openapi_testing::SilentListener listener;  // counts the connections made to it
  Redirector redirector("http://" + listener.Address() + "/hb");
  Service::Options o;
  o.allow_private = false;
  Service s(o);
  const std::string t = s.Login("admin");
  // The reason text every refused loopback field must carry, under a name_refused key next to
  // name_err.
  const std::string why = "127.0.0.1: loopback address (allowed only with outbound.allow_private)";

  Reply r = s.PostForm("/api/ui/settings/openapi?t=" + t,
                       "station_hb=" + listener.Address() + "/hb&ircam_hb=http://" + redirector.Address() + "/old");
  auto v = r.Json();
  ASSERT_EQ(v.at("code").as_int64(), 503) << r.body;
  EXPECT_EQ(Str(v.at("message")), "error");
  const auto& d = v.at("data").as_object();
  EXPECT_EQ(d.at("station_hb_err").as_int64(), 0);
  EXPECT_EQ(Str(d.at("station_hb_refused")), why);
  EXPECT_EQ(d.at("ircam_hb_err").as_int64(), 0);
  EXPECT_EQ(Str(d.at("ircam_hb_refused")), why);
  // A refused address fails the whole save, so no URL file is created.
  EXPECT_FALSE(fs::exists(s.Path("openapi.yaml")));

  Reply b = s.PostForm("/api/ui/settings/basic?t=" + t, "name=n&status=1&addr=" + redirector.Address() + "/old");
  ASSERT_EQ(b.Json().at("code").as_int64(), 503) << b.body;
  EXPECT_EQ(Str(b.Json().at("data").at("addr_refused")), why);
  EXPECT_FALSE(fs::exists(s.Path("monitor.yaml")));

  // Neither the listener nor the redirector saw a connection.
  EXPECT_EQ(listener.Connections(), 0);
  EXPECT_EQ(redirector.Hits(), 0);
}

// Loopback is allowed here, so the redirector is reached, but its 302 counts as a failed probe
// rather than being followed to the site.
TEST(Settings, AProbeFollowsNoRedirect) {
  FakePartner site;
  site.On("/hb", 200, "");
  Redirector redirector(site.Url("/hb"));
  Service s;  // loopback partners allowed
  const std::string t = s.Login("admin");
  Reply r = s.PostForm("/api/ui/settings/openapi?t=" + t, "station_hb=" + redirector.Address() + "/old");
  auto v = r.Json();
  ASSERT_EQ(v.at("code").as_int64(), 503) << r.body;
  EXPECT_EQ(v.at("data").at("station_hb_err").as_int64(), 0);
  // A redirect failure is an ordinary failed answer, so no refusal reason is attached.
  EXPECT_FALSE(v.at("data").as_object().contains("station_hb_refused"));
  EXPECT_EQ(redirector.Hits(), 1);
  EXPECT_EQ(site.Count("/hb"), 0u);
}

// At start each partner URL that breaks the outbound rule is named in the logs, and rows for those
// partners are recorded but never sent.
TEST(Openapi, APartnerAddressTheRuleRefusesIsNamedAtStartAndItsMessagesStayPending) {
  FakePartner partner;
  partner.On("/station", 200, openapi_testing::kAccepted);
  partner.On("/ircam", 200, openapi_testing::kAccepted);
  partner.On("/data", 200, openapi_testing::kAccepted);
  Service::Options o = NotStarted();
  o.allow_private = false;
  Service s(o);
  WriteUrls(s, partner);
  const int64_t base = NowMs() - 3600000;
  for (int i = 0; i < 4; ++i) {
    std::string props = i % 2 ? R"({"type":"camera","habitat":"R01-C9-x"})" : R"({"type":"station"})";
    s.Db().Exec("INSERT INTO heartbeat (device_id, props, created) VALUES (?, ?, ?)", {10 + i, props, base + i});
  }
  s.Start();
  // Four heartbeats at base to base + 3; the mark reaching base + 3 shows collection is unaffected
  // by the refused partners.
  ASSERT_TRUE(Eventually([&] { return ReadText(s.Path("progress")) == std::to_string(base + 3); }, kWait))
      << ReadText(s.Path("progress"));
  // Recorded as pending with no attempt counted, and the sender (a pass every 10 s) keeps them so.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  std::map<std::string, Row> rows = Rows(s);
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& [id, r] : rows) {
    SCOPED_TRACE(r.type);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.counts, 0);
  }
  EXPECT_EQ(partner.Count("/station") + partner.Count("/ircam") + partner.Count("/data"), 0u);
  const std::string logs = s.AllLogs();
  for (const std::string path : {"/station", "/ircam", "/data"}) {
    // Only the three non-empty URLs are checked; the empty iot keys have no address to refuse.
    EXPECT_NE(logs.find("partner address " + partner.Url(path) + " refused by the outbound rule"), std::string::npos)
        << path;
  }
  EXPECT_NE(logs.find("loopback address"), std::string::npos);
}

}  // namespace

// Biodiversity data seen from outside: photos dropped into the real binary's drop directory
// become deployments and events; observations made through the API show in the lists and in
// the Camtrap DP package the download packer writes, which the validator of the test support
// checks against the official schemas.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "e2e/harness.h"
#include "sqlet/sqlet.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using e2e::Service;
using support::Eventually;

constexpr int64_t kT = 1714600000;  // 2024-05-02 05:46:40 +08:00
constexpr std::chrono::seconds kWait{60};

void Put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A standard photo of camera zorid (habitat H-C<zorid>-<place_date>), number n on its card.
void DropPhoto(Service& s, int64_t zorid, const std::string& place_date, int n, int64_t shoot) {
  char file[32];
  std::snprintf(file, sizeof file, "IMAG%04d.JPG", n);
  const std::string stem = "p" + std::to_string(zorid) + "-" + std::to_string(n);
  const std::string meta = R"({"data_type":"thumbnail","zorid":")" + std::to_string(zorid) +
                           R"(","uuid":"T-)" + std::to_string(n) + R"(","x_habitat":"H-C)" + std::to_string(zorid) +
                           "-" + place_date + R"(","x_originPath":"/sd/100MEDIA/)" + file + R"(","x_shootTime":")" +
                           std::to_string(shoot) + R"("})";
  Put(s.Path("torv/" + stem + ".body"), std::string("\xff\xd8\xff\xd9", 4));
  Put(s.Path("torv/" + stem + ".meta"), meta);
}

void Camera(Service& s, int64_t zorid, double lon, double lat) {
  s.Db().Exec("REPLACE INTO device (zorid,props,updated) VALUES (?,JSON_OBJECT('type','ir-camera','longitude',?,'latitude',?),0)",
              {zorid, lon, lat});
}

int64_t Count(Service& s, const std::string& sql) { return s.Db().QueryRow(sql)->Int("n"); }

std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  int rc = p ? ::pclose(p) : -1;
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

TEST(Biodiv, PhotosToDeploymentsEventsObservationsAndAValidCamtrapDpPackage) {
  Service::Options o;
  o.extra_yaml = "camtrapdp:\n  title: E2E survey\n  sensitive: [Sus scrofa]\n";
  Service s(o);
  const double m200 = 200 / (6371008.8 * std::cos(30 * M_PI / 180) * M_PI / 180);  // 200 m east, degrees
  Camera(s, 9001, 120.0, 30.0);
  Camera(s, 9002, 121.123456, 31.654321);
  const std::string t = s.Login();

  // Camera 9001: two photos 60 s apart, a third 10 minutes later; camera 9002: three photos.
  DropPhoto(s, 9001, "20240501", 1, kT);
  DropPhoto(s, 9001, "20240501", 2, kT + 60);
  DropPhoto(s, 9001, "20240501", 3, kT + 660);
  DropPhoto(s, 9002, "20240501", 1, kT + 100);
  DropPhoto(s, 9002, "20240501", 2, kT + 160);
  DropPhoto(s, 9002, "20240501", 3, kT + 220);
  ASSERT_TRUE(Eventually([&] { return Count(s, "SELECT count(*) AS n FROM bio_media") == 6; }, kWait));
  // Camera 9001 is moved 200 m, then takes two more photos.
  Camera(s, 9001, 120.0 + m200, 30.0);
  DropPhoto(s, 9001, "20240501", 4, kT + 7200);
  DropPhoto(s, 9001, "20240501", 5, kT + 7260);
  ASSERT_TRUE(Eventually([&] { return Count(s, "SELECT count(*) AS n FROM bio_media") == 8; }, kWait));

  json::value deps = s.Get("/api/ui/deployment?t=" + t).Json();
  ASSERT_EQ(deps.at("code").as_int64(), 200) << deps;
  std::vector<std::string> spans;
  for (const json::value& d : deps.at("data").at("list").as_array()) {
    spans.push_back(std::to_string(d.at("zorid").as_int64()) + " " + std::string(d.at("start").as_string()) + " " +
                    std::string(d.at("end").as_string()));
  }
  EXPECT_EQ(spans, (std::vector<std::string>{"9001 2024-05-02 05:46:40 2024-05-02 05:57:40",
                                             "9001 2024-05-02 07:46:40 2024-05-02 07:47:40",
                                             "9002 2024-05-02 05:48:20 2024-05-02 05:50:20"}));

  // Events: 9001 {1,2} {3} {4,5}; 9002 {1,2,3}.
  json::value untagged = s.Get("/api/ui/observation?untagged=1&limit=100&t=" + t).Json();
  ASSERT_EQ(untagged.at("code").as_int64(), 200) << untagged;
  std::vector<std::string> events;
  std::map<std::string, int64_t> event_of;  // "zorid first-photo-time" -> event id
  for (const json::value& e : untagged.at("data").at("list").as_array()) {
    const std::string key = std::to_string(e.at("zorid").as_int64()) + " " + std::string(e.at("start").as_string());
    events.push_back(key + " " + std::to_string(e.at("resources").as_array().size()));
    event_of[key] = e.at("event").as_int64();
  }
  EXPECT_EQ(events, (std::vector<std::string>{"9001 2024-05-02 05:46:40 2", "9002 2024-05-02 05:48:20 3",
                                              "9001 2024-05-02 05:57:40 1", "9001 2024-05-02 07:46:40 2"}));

  // Tags: the three-photo event as 2 wild boar, the 10-minutes-later photo blank, the first
  // event a human.
  auto tag = [&](const std::string& form) {
    json::value r = s.PostForm("/api/ui/observation?t=" + t, form).Json();
    EXPECT_EQ(r.at("code").as_int64(), 200) << form << " " << r;
  };
  tag("event=" + std::to_string(event_of["9002 2024-05-02 05:48:20"]) + "&type=animal&species=Sus+scrofa&count=2");
  tag("event=" + std::to_string(event_of["9001 2024-05-02 05:57:40"]) + "&type=blank");
  tag("event=" + std::to_string(event_of["9001 2024-05-02 05:46:40"]) + "&type=human&count=1");
  auto total = [&](const std::string& query) {
    return s.Get("/api/ui/observation?" + query + "&t=" + t).Json().at("data").at("total").as_int64();
  };
  EXPECT_EQ(total("species=Sus+scrofa"), 1);
  EXPECT_EQ(total("type=blank"), 1);
  EXPECT_EQ(total("type=human&zorid=9001"), 1);
  EXPECT_EQ(total("zorid=9002"), 1);
  EXPECT_EQ(total("untagged=1"), 1);
  // The photo grid shows the species of each photo.
  json::value grid = s.Get("/api/ui/ircam?category=x&media=s&zorid=9002&limit=10&t=" + t).Json();
  ASSERT_EQ(grid.at("data").at("list").as_array().size(), 3u) << grid;
  for (const json::value& p : grid.at("data").at("list").as_array()) {
    EXPECT_EQ(p.at("species"), json::value(json::array{"Sus scrofa"})) << p;
  }

  // A filter that selects nothing is refused; the whole set is packed.
  json::value none = s.PostForm("/api/ui/camtrapdp?t=" + t, "zorid=9003").Json();
  EXPECT_EQ(none.at("code").as_int64(), 400) << none;
  json::value queued = s.PostForm("/api/ui/camtrapdp?t=" + t, "").Json();
  ASSERT_EQ(queued.at("code").as_int64(), 200) << queued;
  const std::string id(queued.at("data").at("id").as_string());
  ASSERT_TRUE(Eventually([&] {
    auto row = s.Db().QueryRow("SELECT status FROM download_log WHERE id=?", {id});
    return row && row->Int("status") == 2;
  }, kWait));
  json::value list = s.Get("/api/ui/download?t=" + t).Json();
  EXPECT_EQ(list.at("data").at("list").as_array()[0].at("stype").as_string(), "Camtrap DP 数据包");
  const std::string zip = s.Path("media/" + s.Db().QueryRow("SELECT filename FROM download_log WHERE id=?", {id})->Str("filename"));
  int status = 0;
  std::string out = Shell("/usr/bin/python3 " + e2e::SourceDir() + "/tests/support/camtrapdp_validate.py " +
                              E2E_CAMTRAPDP_DIR + " '" + zip + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  // Counts match the database: every photo, the three tags and one unclassified row for each
  // of the two photos of the untagged event.
  EXPECT_EQ(Count(s, "SELECT count(*) AS n FROM bio_media"), 8);
  EXPECT_EQ(Count(s, "SELECT count(*) AS n FROM observation"), 3);
  EXPECT_NE(out.find("{\"deployments\": 3, \"media\": 8, \"observations\": 5}"), std::string::npos) << out;

  // The wild boar's deployment is rounded in the package and exact in the console.
  std::string csv = Shell("unzip -p '" + zip + "' deployments.csv", &status);
  EXPECT_NE(csv.find(",31.7,121.1,"), std::string::npos) << csv;
  EXPECT_EQ(csv.find("121.123456"), std::string::npos) << csv;
  json::value console = s.Get("/api/ui/deployment?zorid=9002&t=" + t).Json();
  EXPECT_EQ(console.at("data").at("list").as_array()[0].at("longitude").to_number<double>(), 121.123456);
}

}  // namespace

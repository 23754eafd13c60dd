// Camera resource ingestion and expired-resource clean-up seen from outside: the real binary
// polls its drop directory and writes MariaDB rows and files for the file server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "e2e/harness.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;
using e2e::Service;

// Missing parent directories are created first, so a test can drop files anywhere under the tree.
void Put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Reads the whole file in binary mode; a missing file gives an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using support::Eventually;
// The wait an outcome of this suite gets unless a test says otherwise.
constexpr std::chrono::seconds kWait{30};

// Sorted so the result compares equal to sorted expectations whatever the directory order; throws
// when dir is missing.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Builds the JSON of a .meta file. Only the data type, habitat, origin path, uuid, shoot time and
// video id vary, and the values are inserted without escaping.
std::string Meta(const std::string& data_type, const std::string& habitat, const std::string& origin,
                 const std::string& uuid, const std::string& shoot = "1714600000", const std::string& video_id = "") {
  return R"({"data_type":")" + data_type + R"(","zorid":"9001","module":"cam","uuid":")" + uuid +
         R"(","x_habitat":")" + habitat + R"(","x_originPath":")" + origin + R"(","x_shootTime":")" + shoot +
         R"(","x_videoID":")" + video_id + R"(","x_gateway":"gw"})";
}

// The hash path of a name as the file server lays it out: md5 hex h -> h[0]/h[1..2]/h[3..5]/name.
std::string HashPath(const std::string& name) {
  // For example, if the md5 hex starts with "abcdef", "x.JPG" lies at "a/bc/def/x.JPG".
  std::string h = sys::Md5Hex(name);
  return h.substr(0, 1) + "/" + h.substr(1, 2) + "/" + h.substr(3, 3) + "/" + name;
}

// The service's own tables exist before it starts, so fixtures can go in first and the worker
// finds everything at its first poll.
void CreateTables(Service& s, std::initializer_list<const char*> tables) {
  // Each table's schema file runs in the scratch database before the binary starts.
  for (const char* t : tables) s.ExecFile(e2e::SourceDir() + "/schema/" + t + ".sql");
}

TEST(Ingest, CameraResourcesFromTheDropDirectory) {
  Service::Options o;
  // start=false lets tables, rows and drop files exist before the binary's first poll.
  o.start = false;
  Service s(o);
  CreateTables(s, {"resource", "sync_resource", "openapi_data"});
  const std::string hab = "H7-C3-20240501";
  const std::string photo_id = hab + "-00001.JPG";
  // Inserts one sync row for the photo with both states at 2, and one for the video with an empty
  // hd side. Later checks expect the ingested sides to reach 3.
  s.Db().Exec("INSERT INTO sync_resource (id,biotope,hd_meta_no,video_meta_no,zorid,hd_state,video_state) VALUES "
              "(?,?,'P-1','V-1',9001,2,2), (?,?,'','V-2',9001,0,2)",
              {photo_id, hab, hab + "-00002.MP4", hab});
  auto drop = [&](const std::string& stem, const std::string& meta, const std::string* body) {
    // The body is written before the meta, so a meta file the poller finds already has its body.
    if (body) Put(s.Path("torv/" + stem + ".body"), *body);
    Put(s.Path("torv/" + stem + ".meta"), meta);
  };
  const std::string thumb = "standard image", hd = "HD image", video = "short video", any = "bytes";
  // Handled in name order within one pass.
  drop("a1", Meta("thumbnail", hab, "/sd/100MEDIA/IMAG0001.JPG", "T-1"), &thumb);
  drop("a2", Meta("photo", hab, "/sd/100MEDIA/IMAG0001.JPG", "P-1", "1714600000", "V-1"), &hd);
  drop("a3", Meta("thumbnail", hab, "/sd/100MEDIA/IMAG0001.JPG", "T-1"), &thumb);  // late: must not downgrade
  drop("b", Meta("video", hab, "/sd/100MEDIA/IMAG0002.MP4", "V-2"), &video);
  drop("c", Meta("photo", hab, "/sd/DCIM/IMAG0003.JPG", "P-3", "768000000"), &any);
  drop("d", Meta("photo", hab, "/sd/99/IMAG0004.JPG", "P-4"), &any);
  drop("e", Meta("photo", hab, "/sd/100MEDIA/IMAG.JPG", "P-5"), &any);
  drop("f", Meta("audio", hab, "/sd/100MEDIA/IMAG0006.WAV", "X-6"), &any);
  // g has a meta file but no body.
  drop("g", Meta("photo", hab, "/sd/100MEDIA/IMAG0007.JPG", "P-7"), nullptr);
  // h's habitat climbs out of the tree; a check further down expects no file outside it.
  drop("h", Meta("photo", "../../escape-C3-20240501", "/sd/100MEDIA/IMAG0008.JPG", "P-8"), &any);
  // The cache copy the open-API record carries (found by the camera file's own name).
  Put(s.Path("cache/" + HashPath("IMAG0009.JPG")), std::string("\xff\xd8<&>", 5));
  drop("i", Meta("photo", hab, "/sd/101MEDIA/IMAG0009.JPG", "P-9", "768000000"), &any);
  // A copy that a killed run left half done: removed at start.
  Put(s.Path("dfs/." + photo_id + ".5eed0a1b.part"), "half a copy");
  s.Start();

  // Only the drop files of d, e and h are expected to stay. f and g leave torv, but like d, e and
  // h they get no resource row.
  const std::vector<std::string> failing{"d.body", "d.meta", "e.body", "e.meta", "h.body", "h.meta"};
  ASSERT_TRUE(Eventually([&] { return Names(s.Path("torv")) == failing; }, kWait)) << testing::PrintToString(Names(s.Path("torv")));
  // Each failing drop is expected to be logged by name.
  ASSERT_TRUE(Eventually([&] {
    std::string logs = s.AllLogs();
    return logs.find("IMAG0004.JPG") != std::string::npos && logs.find("IMAG.JPG") != std::string::npos &&
           logs.find("escape") != std::string::npos;
  }, kWait));

  // A failing meta file stays but is not retried straight away: within a second of its first
  // failure a hot loop would have logged it many times over, the back-off not once more.
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  };
  const std::string failure = "of /sd/99/IMAG0004.JPG is shorter than three characters";
  const size_t first = count(s.AllLogs(), failure);
  EXPECT_GE(first, 1u);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(count(s.AllLogs(), failure), first);
  // The failing files are still in place after the wait.
  EXPECT_EQ(Names(s.Path("torv")), failing);

  auto row = [&](const std::string& id) {
    return s.Db().QueryRow(
        "SELECT zorid,biotope,file_type,r_type_label,shoot_ts,hd_meta_no,video_meta_no,place_date FROM resource "
        "WHERE id=?",
        {id});
  };
  // Expected columns for each ingested id; file is the body its dfs copy must hold.
  struct Want {
    std::string id, file_type, label, hd_meta_no, video_meta_no, shoot_ts, file;
  } wants[] = {
      {photo_id, "10", "高清图", "P-1", "V-1", "1714600000", hd},
      {hab + "-00002.MP4", "11", "小视频", "", "V-2", "1714600000", video},
      {hab + "-00003.JPG", "10", "高清图", "P-3", "", "1714656000", any},
      {hab + "-10009.JPG", "10", "高清图", "P-9", "", "1714656000", any},
  };
  // photo_id must hold the HD body even though thumbnails for the same origin were dropped both
  // before and after it.
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    auto r = row(w.id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Str("zorid"), "9001");
    EXPECT_EQ(r->Str("biotope"), hab);
    EXPECT_EQ(r->Str("file_type"), w.file_type);
    EXPECT_EQ(r->Str("r_type_label"), w.label);
    EXPECT_EQ(r->Str("hd_meta_no"), w.hd_meta_no);
    EXPECT_EQ(r->Str("video_meta_no"), w.video_meta_no);
    EXPECT_EQ(r->Str("shoot_ts"), w.shoot_ts);
    // place_date is expected to equal the last part of the habitat string.
    EXPECT_EQ(r->Str("place_date"), "20240501");
    EXPECT_EQ(Slurp(s.Path("dfs/" + w.id)), w.file);
  }
  EXPECT_EQ(s.Db().QueryRow("SELECT COUNT(*) AS n FROM resource")->Int("n"), 4);  // no row for d..h
  std::vector<std::string> files;
  for (const auto& w : wants) files.push_back(w.id);
  std::sort(files.begin(), files.end());
  // Equality with exactly the four ids also shows that the half-done .part copy was removed and
  // that no new temporary copy remains.
  EXPECT_EQ(Names(s.Path("dfs")), files);  // nothing else, no temporary copies, old or new
  // h's climbing habitat must not have produced a file one level above the tree.
  EXPECT_FALSE(fs::exists(s.Dir() + "/../escape-C3-20240501-00008.JPG"));

  // value() throws if the sync row is missing.
  auto sync = s.Db().QueryRow("SELECT hd_state,hd_ts,video_state FROM sync_resource WHERE id=?", {photo_id}).value();
  EXPECT_EQ(sync.Int("hd_state"), 3);
  // hd_ts is compared in milliseconds: it must be later than the default shoot time times 1000.
  EXPECT_GT(sync.Int("hd_ts"), 1714600000000);
  // The photo's video side stays at 2, while the video row's side reaches 3.
  EXPECT_EQ(sync.Int("video_state"), 2);
  EXPECT_EQ(s.Db().QueryRow("SELECT video_state FROM sync_resource WHERE id=?", {hab + "-00002.MP4"})->Int("video_state"),
            3);

  // Exactly one open-API record is expected: the one for i, whose camera file name has a cache
  // copy.
  auto api = s.Db().QueryRow("SELECT COUNT(*) AS n, MAX(type) AS type, MAX(props) AS props FROM openapi_data").value();
  EXPECT_EQ(api.Int("n"), 1);
  EXPECT_EQ(api.Str("type"), "ircam_data");
  EXPECT_EQ(api.Str("props"),
            R"({"camera_code":"C3","event_create_time":"2024-05-02 21:20:00","file_name":"/sd/101MEDIA/IMAG0009.JPG",)"
            R"("file_type":"HD-imgage","File":"/9g8Jj4="})");
}

TEST(Ingest, ExpiredResourcesLoseTheirFiles) {
  Service::Options o;
  o.start = false;
  // With del_resource set and del_resource_ts at 86400 seconds, rows older than that are expected
  // to lose their files.
  o.overrides["del_resource"] = "1";
  o.overrides["del_resource_ts"] = "86400";
  Service s(o);
  CreateTables(s, {"resource", "ext_resource"});
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The five files of a name are its dst copy plus the plain cache copy and three size variants,
  // all at the hash path.
  auto five = [&](const std::string& name) {
    std::string hp = HashPath(name);
    std::vector<fs::path> f{s.Path("dst/" + hp)};
    for (const char* suffix : {"", "_200x0", "_800x0", "_800x600"}) f.push_back(s.Path("cache/" + hp + suffix));
    return f;
  };
  auto present = [&](const std::string& name) {
    int n = 0;
    for (const auto& p : five(name)) n += fs::exists(p);
    return n;
  };
  struct Row {
    std::string table, id;
    int64_t age_hours;
  } rows[] = {{"resource", "old.JPG", 25}, {"resource", "young.JPG", 23}, {"ext_resource", "ext_old.JPG", 25}};
  // 25 hours is 90000 seconds, past the 86400-second limit, while 23 hours is 82800 and inside it;
  // created is written as seconds before now.
  for (const auto& r : rows) {
    if (r.table == "resource") {
      s.Db().Exec("INSERT INTO resource (id,zorid,file_type,created) VALUES (?,9001,10,?)", {r.id, now - r.age_hours * 3600});
    } else {
      s.Db().Exec("INSERT INTO ext_resource (id,imei,file_type,created) VALUES (?,'imei',10,?)",
                  {r.id, now - r.age_hours * 3600});
    }
    // All five files exist for every row, so a partial delete shows up in present().
    for (const auto& p : five(r.id)) Put(p, "x");
  }
  s.Start();
  ASSERT_TRUE(Eventually([&] { return present("old.JPG") == 0 && present("ext_old.JPG") == 0; }, kWait));
  // The young row keeps all five files and status 0; the old one ends with status 1.
  EXPECT_EQ(present("young.JPG"), 5);
  EXPECT_EQ(s.Db().QueryRow("SELECT status FROM resource WHERE id='old.JPG'")->Int("status"), 1);
  EXPECT_EQ(s.Db().QueryRow("SELECT status FROM resource WHERE id='young.JPG'")->Int("status"), 0);
  // ext_resource is waited for separately, with its own timeout.
  ASSERT_TRUE(Eventually([&] { return s.Db().QueryRow("SELECT status FROM ext_resource")->Int("status") == 1; }, kWait));
  // The log is expected to name the deleted dst path.
  EXPECT_NE(s.AllLogs().find("删除过期资源文件:[" + s.Path("dst/" + HashPath("old.JPG")) + "]"), std::string::npos);
}

}  // namespace

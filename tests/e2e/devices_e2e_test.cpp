// Devices and camera resources seen from outside: the real binary, a scratch database, real
// files. Device lists with partner paging and health, edits, exports that open in a
// spreadsheet reader and a KML check, resource files, IR camera browsing, video cameras.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "sqlet/sqlet.h"
#include "support/text_shapes.h"
#include "sys/crypto.h"
#include "sys/file.h"
#include "sys/time.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using e2e::Reply;
using e2e::Service;

// One hour in milliseconds. Cameras updated an hour before now count as recently heard from, while
// the 72-hour case (7002) is the offline one.
constexpr int64_t kHourMs = 3600000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Percent-encodes every byte except ASCII letters, digits, '-', '_' and '.'. It works byte by
// byte, so each UTF-8 Chinese character becomes three %XX groups, and "100%" becomes "100%25",
// letting the server see a literal percent sign.
std::string Pct(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      // The buffer of four holds '%', two uppercase hex digits and the terminating NUL.
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Runs cmd through the shell and returns what it wrote to stdout; stderr is included only when the
// command itself redirects 2>&1. *status receives pclose's wait status, so 0 means exit code 0. If
// popen fails, *status is -1 and the output is empty.
std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = p ? pclose(p) : -1;
  return out;
}

// The resource path of a file name as the file server lays it out: h[0]/h[1..2]/h[3..5]/name.
std::string HashPath(const std::string& name) {
  std::string h = sys::Md5Hex(name);
  // Takes the first 1, next 2 and next 3 hex digits of the MD5 as directories. For a hash
  // beginning "abcdef", the result is "a/bc/def/" followed by the name.
  return h.substr(0, 1) + "/" + h.substr(1, 2) + "/" + h.substr(3, 3) + "/" + name;
}

// Inserts an own device row straight into the database, with props as raw JSON. created is built
// from seq as minutes and seconds of one fixed day, for example seq 101 gives "00:01:41". A higher
// seq is therefore a newer row, which is the order the listings below expect.
void AddDevice(Service& s, int64_t zorid, const std::string& props, int64_t updated_ms, int seq) {
  char created[64];
  std::snprintf(created, sizeof created, "2024-01-01 00:%02d:%02d", seq / 60, seq % 60);
  s.Db().Exec("INSERT INTO device (zorid, props, updated, created) VALUES (?, ?, ?, ?)",
              {zorid, props, updated_ms, created});
}

// Inserts a partner camera at fixed coordinates whose ident is a prefix plus the imei. The
// listings report this imei in the zorid member, which is why the expected ids read "P1", "P2" and
// so on.
void AddPartner(Service& s, int id, const std::string& imei, int64_t updated_ms) {
  s.Db().Exec("INSERT INTO ext_device (id, type, chan, imei, ident, lon, lat, heartbeat, status, updated, hierarchy_id) "
              "VALUES (?, 'camera', 'p1', ?, ?, '121.5', '30.5', 0, 0, ?, 0)",
              {id, imei, "伙伴" + imei, sys::FormatDateTime(sys::TimePoint(std::chrono::milliseconds(updated_ms)))});
}

// Collects one member from each row of data.list as strings. Own devices may come back as numbers
// and partner rows as strings, so both compare against one vector of text. at() throws if the
// member is missing.
std::vector<std::string> Ids(const json::value& reply, const char* member) {
  std::vector<std::string> out;
  for (const auto& row : reply.at("data").at("list").as_array()) {
    const auto& z = row.at(member);
    out.push_back(z.is_string() ? std::string(z.as_string()) : std::to_string(z.as_int64()));
  }
  return out;
}

// Both ends are inclusive: Seq("P", 1, 5) gives P1 through P5.
std::vector<std::string> Seq(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// a is taken by value, so the caller's vector is left alone and b is appended to the copy.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Devices, CameraListPagingAndHealth) {
  Service s;
  const std::string t = s.Login();
  const int64_t now = NowMs();
  // Own cameras 1001 to 1025 get seq 1 to 25, making 1025 the newest. Together with the 30
  // partners below, the total is 55.
  for (int i = 1; i <= 25; ++i) AddDevice(s, 1000 + i, R"({"type":"camera","power":"80"})", now - kHourMs, i);
  for (int i = 1; i <= 30; ++i) AddPartner(s, i, "P" + std::to_string(i), now - kHourMs);

  struct Page {
    int page;
    std::vector<std::string> want;
  };
  // With limit 10, page 3 covers positions 21 to 30. Own cameras come first, newest first, filling
  // positions 1 to 25 (1025 down to 1001), so positions 21 to 25 are 1005 to 1001 and 26 to 30 are
  // P1 to P5. Page 6 is positions 51 to 55, which are P26 to P30.
  const Page pages[] = {
      {3, Concat({"1005", "1004", "1003", "1002", "1001"}, Seq("P", 1, 5))},
      {4, Seq("P", 6, 15)},
      {6, Seq("P", 26, 30)},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.page);
    Reply r = s.Get("/api/ui/device?t=" + t + "&category=camera&limit=10&page=" + std::to_string(p.page));
    ASSERT_EQ(r.status, 200);
    json::value v = r.Json();
    ASSERT_EQ(v.at("code").as_int64(), 200) << r.body;
    // The total counts own and partner cameras together (25 + 30), whatever page is asked for.
    EXPECT_EQ(v.at("data").at("total").as_int64(), 55);
    EXPECT_EQ(Ids(v, "zorid"), p.want);
  }

  // Health of single cameras, found by zorid.
  AddDevice(s, 7001, R"({"type":"camera","power":"80","diskCap":"2097152","diskUsed":"1572864"})", now - kHourMs, 100);
  // Last updated 72 hours ago, so this camera is offline; it also reports low battery.
  AddDevice(s, 7002, R"({"type":"camera","power":"5"})", now - 72 * kHourMs, 101);
  AddDevice(s, 7003, R"({"type":"camera","power":"5","diskCap":"4194304","diskUsed":"0"})", now - kHourMs, 102);
  AddDevice(s, 7004, R"({"type":"camera","power":"80","diskCap":"4194304","diskUsed":"0"})", now - kHourMs, 103);
  struct Health {
    const char* zorid;
    int64_t status;
    const char* label;
    const char* power;
    const char* disk;
  };
  // Disk is shown as free over capacity in G, with figures in units of 1048576. For 7001: 2097152
  // - 1572864 = 524288, which gives 0.50 over 2.00. For 7003, with nothing used, the result is
  // 4.00G/4.00G. Without both figures the reply shows "-".
  const Health cases[] = {
      {"7001", 2, "异常", "80%", "0.50G/2.00G"},  // low storage
      {"7002", 0, "异常", "5%", "-"},             // offline beats low battery
      {"7003", 2, "异常", "5%", "4.00G/4.00G"},   // low battery
      {"1001", 1, "正常", "80%", "-"},
  };
  for (const Health& c : cases) {
    SCOPED_TRACE(c.zorid);
    // A zorid without % selects exactly one camera, so list[0] is the case's camera.
    json::value v = s.Get("/api/ui/device?t=" + t + "&category=camera&zorid=" + c.zorid).Json();
    const auto& list = v.at("data").at("list").as_array();
    ASSERT_GE(list.size(), 1u) << json::serialize(v);
    EXPECT_EQ(list[0].at("status").as_int64(), c.status);
    EXPECT_EQ(list[0].at("status_lable").as_string(), c.label);
    EXPECT_EQ(list[0].at("power").as_string(), c.power);
    EXPECT_EQ(list[0].at("disk").as_string(), c.disk);
  }
  // The status filter compares battery and storage as numbers.
  json::value bad = s.Get("/api/ui/device?t=" + t + "&category=camera&status=0&limit=100").Json();
  // Partner rows are dropped by their leading 'P', leaving only the own cameras added in this
  // test. These are compared newest first: seq 102, 101, 100.
  std::vector<std::string> own_bad;
  for (const auto& z : Ids(bad, "zorid")) {
    if (z[0] != 'P') own_bad.push_back(z);
  }
  EXPECT_EQ(own_bad, (std::vector<std::string>{"7003", "7002", "7001"}));
  json::value good = s.Get("/api/ui/device?t=" + t + "&category=camera&status=1&limit=100").Json();
  std::vector<std::string> own_good;
  for (const auto& z : Ids(good, "zorid")) {
    if (z[0] != 'P') own_good.push_back(z);
  }
  // Cameras without storage figures are normal by the row rule, and so listed as normal.
  std::vector<std::string> want_good = {"7004"};
  // 7004 (seq 103) is newer than every camera from the paging setup, so it comes before 1025 down
  // to 1001.
  for (int i = 25; i >= 1; --i) want_good.push_back(std::to_string(1000 + i));
  EXPECT_EQ(own_good, want_good);

  // zorid with % is a LIKE pattern; partner cameras are filtered by their identifier too.
  struct Filter {
    const char* zorid;
    std::vector<std::string> want;
  };
  // "100%" matches 1001 to 1009 but not 1010 and above, which start "101". "P2%" matches P2 and
  // P20 to P29, and these partners come in ascending id order.
  const Filter filters[] = {
      {"100%", {"1009", "1008", "1007", "1006", "1005", "1004", "1003", "1002", "1001"}},
      {"1001", {"1001"}},
      {"P1", {"P1"}},
      {"P2%", Concat({"P2"}, Seq("P", 20, 29))},
  };
  for (const Filter& f : filters) {
    SCOPED_TRACE(f.zorid);
    // Pct turns the % into %25, so the server receives the pattern character instead of decoding
    // an escape.
    json::value v = s.Get("/api/ui/device?t=" + t + "&category=camera&zorid=" + Pct(f.zorid) + "&limit=100").Json();
    EXPECT_EQ(Ids(v, "zorid"), f.want);
    // With limit 100 every match fits on one page, so total must equal the list length.
    EXPECT_EQ(v.at("data").at("total").as_int64(), static_cast<int64_t>(f.want.size()));
  }
}

TEST(Devices, EditDeleteAndMethods) {
  Service s;
  const std::string t = s.Login();
  AddDevice(s, 42, R"({"type":"camera","name":"old","longitude":"120.1","latitude":"30.1","habitat":"A-B-1"})", NowMs(),
            1);
  // A post without zorid is refused. The whole body is compared, which pins the reply's four-space
  // pretty-printing and trailing newline.
  Reply missing = s.PostForm("/api/ui/device", "t=" + t + "&category=camera&name=x");
  EXPECT_EQ(missing.body, "{\n    \"code\": 400,\n    \"data\": null,\n    \"message\": \"缺少设备zorid参数\"\n}\n");
  // Only the name is sent. The check below shows the edit merges into props, keeping longitude and
  // habitat.
  Reply ok = s.PostForm("/api/ui/device", "t=" + t + "&category=camera&zorid=42&name=" + Pct("北坡"));
  EXPECT_EQ(ok.Json().at("code").as_int64(), 200) << ok.body;
  auto row = s.Db().QueryRow("SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.name')) AS n, "
                             "JSON_UNQUOTE(JSON_EXTRACT(props,'$.longitude')) AS lon, "
                             "JSON_UNQUOTE(JSON_EXTRACT(props,'$.habitat')) AS h FROM device WHERE zorid=42");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Str("n"), "北坡");
  EXPECT_EQ(row->Str("lon"), "120.1");
  EXPECT_EQ(row->Str("h"), "A-B-1");
  // DELETE on this route answers code 0 with an empty message.
  EXPECT_EQ(s.Request("DELETE", "/api/ui/device?t=" + t + "&category=camera").body,
            "{\n    \"code\": 0,\n    \"data\": null,\n    \"message\": \"\"\n}\n");
  EXPECT_EQ(s.Request("PUT", "/api/ui/device?t=" + t + "&category=camera").Json().at("message").as_string(),
            "Method Not Allowed");
  Reply unauth = s.Get("/api/ui/device?t=bad&category=camera");
  EXPECT_EQ(unauth.status, 401);
}

TEST(Devices, ExportOpensAndIsServedOnce) {
  Service s;
  const std::string t = s.Login();
  const int64_t now = NowMs();
  // The '<' in the name must survive into the workbook and must not break the KML, which xmllint
  // parses below.
  AddDevice(s, 42, R"({"type":"camera","name":"北坡 <1>","longitude":"120.5","latitude":"30.25","power":"77"})",
            now - kHourMs, 1);
  AddDevice(s, 43, R"({"type":"camera","name":"南坡"})", now - kHourMs, 2);
  AddPartner(s, 1, "P1", now - kHourMs);

  Reply r = s.Get("/api/ui/device?t=" + t + "&category=camera&export=1");
  json::value v = r.Json();
  ASSERT_EQ(v.at("code").as_int64(), 200) << r.body;
  const std::string link(v.at("data").as_string());
  const std::string prefix = "http://127.0.0.1:" + std::to_string(s.Port()) + "/api/resource/";
  // Splits the link into its base URL, exp and sig; ok is false when the link lacks that shape.
  const text_shapes::SignedLink signed_link = text_shapes::SplitSignedLink(link);
  ASSERT_TRUE(signed_link.ok) << link;
  // rfind with position 0 returning 0 means the base starts with the prefix.
  ASSERT_EQ(signed_link.base.rfind(prefix, 0), 0u) << link;
  EXPECT_EQ(link.find(t), std::string::npos);  // the session token never travels in a link
  const std::string name = signed_link.base.substr(prefix.size());
  // Yields the archive name, or the whole link when the prefix does not match. A wrong link then
  // fails the IsNumberedName check and is printed in the trace.
  auto link_name = [&](const Reply& e) {
    const std::string l = text_shapes::SplitSignedLink(e.Json().at("data").as_string()).base;
    return l.rfind(prefix, 0) == 0 ? l.substr(prefix.size()) : l;
  };
  ASSERT_TRUE(text_shapes::IsNumberedName(name, "红外相机数据", ".zip")) << name;
  // The archive name holds Chinese characters, so it is percent-encoded before going into a
  // request target.
  const std::string target = "/api/resource/" + Pct(name);

  // Without a token the archive stays where it is.
  Reply anon = s.Get(target);
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.Json().at("code").as_int64(), 401);

  // With the session cookie the consoles set: once, then 404.
  http::Headers cookie;
  cookie.Add("Cookie", "t=" + t);
  Reply got = s.Request("GET", target, "", cookie);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.header.Get("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  // The first successful fetch removes the archive, so the same request now finds nothing.
  Reply again = s.Request("GET", target, "", cookie);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "Not Found\n");

  // The archive opens; the workbook opens in a spreadsheet reader; the KML is well-formed KML 2.2.
  const std::string dir = s.Path("unpacked");
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before unzip reads it.
  std::ofstream(dir + "/a.zip", std::ios::binary) << got.body;
  int status = 0;
  std::string listing = Shell("cd '" + dir + "' && unzip -o a.zip 2>&1", &status);
  ASSERT_EQ(status, 0) << listing;
  // Prints every row of the named sheet as JSON. ensure_ascii=False keeps the Chinese text as
  // UTF-8, so it compares directly with the expected strings.
  std::string py = "import openpyxl,json,sys\n"
                   "wb=openpyxl.load_workbook(sys.argv[1])\n"
                   "ws=wb['红外相机列表']\n"
                   "print(json.dumps([[c.value for c in r] for r in ws.iter_rows()], ensure_ascii=False))\n";
  std::ofstream(dir + "/read.py") << py;
  std::string rows = Shell("/usr/bin/python3 '" + dir + "/read.py' '" + dir + "/红外相机.xlsx' 2>&1", &status);
  ASSERT_EQ(status, 0) << rows;
  json::value table = json::parse(rows);
  EXPECT_EQ(json::serialize(table.at(0)),
            R"(["zorid","别名","剩余电量","存储空间剩余比","经度","纬度","最后心跳时间","状态"])");
  // Row 1 is camera 43 because its seq of 2 makes it newer than 42. Own cameras come before the
  // partner in row 3.
  EXPECT_EQ(table.at(1).at(0).as_string(), "43");  // newest first
  EXPECT_EQ(table.at(2).at(1).as_string(), "北坡 <1>");
  EXPECT_EQ(table.at(2).at(2).as_string(), "77%");
  EXPECT_EQ(table.at(3).at(0).as_string(), "P1");
  const std::string kml = dir + "/红外相机位点.kml";
  // Counts Placemarks only under a kml root in the 2.2 namespace: two own cameras plus one partner
  // gives 3. xmllint prints the number followed by a newline.
  std::string count = Shell("xmllint --xpath \"count(/*[local-name()='kml' and namespace-uri()='http://www.opengis.net/kml/2.2']"
                            "/*[local-name()='Document']/*[local-name()='Placemark'])\" '" + kml + "' 2>&1",
                            &status);
  EXPECT_EQ(status, 0) << count;
  EXPECT_EQ(count, "3\n");
  // The second Placemark is camera 42, since the KML follows the same newest-first order. Its
  // coordinates are longitude then latitude.
  std::string coords = Shell("xmllint --xpath \"string(//*[local-name()='Placemark'][2]//*[local-name()='coordinates'])\" '" +
                                 kml + "'",
                             &status);
  EXPECT_EQ(coords, "120.5,30.25\n");

  // Exports running at the same time neither share a working directory nor an archive name:
  // each archive is complete and holds its own workbook and KML.
  constexpr int kParallel = 4;
  std::vector<std::string> names(kParallel);
  std::vector<std::thread> users;
  for (int i = 0; i < kParallel; ++i) {
    // Each thread writes only its own slot names[i], so the vector needs no lock. i is captured by
    // value so each thread keeps its own index.
    users.emplace_back([&, i] {
      Reply e = s.Get("/api/ui/device?t=" + t + "&category=camera&export=1");
      names[i] = e.status == 200 ? link_name(e) : "";
    });
  }
  for (auto& u : users) u.join();
  std::set<std::string> distinct(names.begin(), names.end());
  // Four distinct names show that no two concurrent exports produced the same archive.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kParallel));
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(text_shapes::IsNumberedName(n, "红外相机数据", ".zip"));
    Reply a = s.Request("GET", "/api/resource/" + Pct(n), "", cookie);
    ASSERT_EQ(a.status, 200);
    // trunc overwrites the previous iteration's archive, so unzip always lists the one just
    // fetched.
    std::ofstream(dir + "/p.zip", std::ios::binary | std::ios::trunc) << a.body;
    // -Z1 prints entry names only, one per line, in archive order.
    std::string entries = Shell("unzip -Z1 '" + dir + "/p.zip' 2>&1", &status);
    EXPECT_EQ(status, 0) << entries;
    EXPECT_EQ(entries, "红外相机.xlsx\n红外相机位点.kml\n");
  }

  // Nothing of the export is left in the media directory.
  std::vector<std::string> left;
  // The .served directory and the .link_key file are skipped. Any other regular file still present
  // is a leftover from an export.
  for (const auto& e : fs::recursive_directory_iterator(s.Path("media"))) {
    if (e.is_regular_file() && e.path().string().find("/.served/") == std::string::npos &&
        e.path().filename() != ".link_key") {
      left.push_back(e.path());
    }
  }
  // gtest builds the message only on failure, so front() is never reached when left is empty.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST(Devices, SignedExportLinkOpensFromCurlWithoutCookie) {
  Service s;
  const std::string t = s.Login();
  AddDevice(s, 42, R"({"type":"camera","name":"北坡"})", NowMs() - kHourMs, 1);
  auto export_link = [&] {
    Reply r = s.Get("/api/ui/device?t=" + t + "&category=camera&export=1");
    return std::string(r.Json().at("data").as_string());
  };
  const std::string link = export_link();
  const text_shapes::SignedLink parts = text_shapes::SplitSignedLink(link);
  ASSERT_TRUE(parts.ok) << link;
  // The key was generated at start and is kept private in the media directory.
  struct stat st {};
  // The signing key lives at media/.link_key.
  ASSERT_EQ(::stat(s.Path("media/.link_key").c_str(), &st), 0);
  // Only the owner may read and write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // curl: no cookie, no token, the link exactly as the reply gave it.
  auto curl = [&](const std::string& url, const std::string& out) {
    int status = 0;
    std::string code = Shell("curl -s -g -o '" + out + "' -w '%{http_code}' '" + url + "'", &status);
    EXPECT_EQ(status, 0) << code;
    return code;
  };
  const std::string dir = s.Path("curl");
  fs::create_directories(dir);
  std::string forged = parts.sig;
  // Flips character 5 to a different value, so the forged signature always differs from the real
  // one. The signature must be at least six characters long.
  forged[5] = forged[5] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string url;
    const char* want;
  };
  // Appending "1" to exp changes the expiry while keeping the old signature. The bare base carries
  // no exp or sig at all.
  const Case refused[] = {
      {"one character changed", parts.base + "?exp=" + parts.exp + "&sig=" + forged, "401"},
      {"expiry changed", parts.base + "?exp=" + parts.exp + "1&sig=" + parts.sig, "401"},
      {"no signature", parts.base, "401"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(curl(c.url, dir + "/refused"), c.want);
  }
  EXPECT_EQ(curl(link, dir + "/a.zip"), "200");
  int status = 0;
  std::string entries = Shell("unzip -Z1 '" + dir + "/a.zip' 2>&1", &status);
  EXPECT_EQ(status, 0) << entries;
  EXPECT_EQ(entries, "红外相机.xlsx\n红外相机位点.kml\n");
  EXPECT_EQ(curl(link, dir + "/again.zip"), "404");  // handed out once

  // Another archive's link does not open this one's path.
  const text_shapes::SignedLink other = text_shapes::SplitSignedLink(export_link());
  ASSERT_TRUE(other.ok);
  // A valid exp and sig from another archive are refused on this archive's path, so the signature
  // is bound to the path it was issued for.
  EXPECT_EQ(curl(parts.base + "?exp=" + other.exp + "&sig=" + other.sig, dir + "/x"), "401");
  EXPECT_EQ(curl(other.base + "?exp=" + other.exp + "&sig=" + other.sig, dir + "/b.zip"), "200");

  // The key never reaches the log.
  const std::string key = sys::ReadFile(s.Path("media/.link_key"));
  // The first 64 characters of the key are searched for throughout the logs.
  EXPECT_EQ(s.AllLogs().find(key.substr(0, 64)), std::string::npos);
}

TEST(Devices, ResourceFilesStayInsideTheRoots) {
  // With the debug logger on, so that the logged request lines are there to be searched.
  Service::Options opts;
  // The service is not started yet, so its config can be edited first.
  opts.start = false;
  Service s(opts);
  {
    std::string yaml = sys::ReadFile(s.ConfigPath());
    const std::string section = "logging:\n";
    const size_t at = yaml.find(section);
    ASSERT_NE(at, std::string::npos) << yaml;
    // The debug flag is inserted as the first key of the logging section. The ASSERT above stops
    // the test if that section is absent.
    yaml.insert(at + section.size(), "  debug: true\n");
    std::ofstream(s.ConfigPath(), std::ios::trunc) << yaml;
  }
  s.Start();
  const std::string t = s.Login();
  auto put = [&](const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << data;
  };
  // Cache files are found by the hash path of their exact name.
  put(s.Path("cache/" + HashPath("A.JPG")), "JPEG bytes");
  put(s.Path("media/x.zip"), "archive");

  Reply upper = s.Get("/api/resource/A.JPG?t=" + t);
  EXPECT_EQ(upper.status, 200);
  EXPECT_EQ(upper.body, "JPEG bytes");
  EXPECT_EQ(upper.header.Get("Content-Type"), "image/jpeg");
  // "a.jpg" hashes differently from "A.JPG", so the lookup is case-sensitive and finds nothing.
  EXPECT_EQ(s.Get("/api/resource/a.jpg?t=" + t).status, 404);

  // A file named passwd inside the cache root: what a traversal may at most reach.
  put(s.Path("cache/" + HashPath("passwd")), "inside passwd");
  struct Case {
    const char* name;
    std::string target;
    int status;
    const char* body;  // nullptr: not checked beyond "nothing from /etc"
  };
  // The id case expects the cache's own passwd, showing that only the last path component of an id
  // is looked up.
  const Case cases[] = {
      // The router answers unclean paths with a redirect to the cleaned one, which leaves the route.
      {"dot segments in the path", "/api/resource/../../etc/passwd?t=" + t, 301, nullptr},
      {"encoded dot segments", "/api/resource/..%2F..%2Fetc%2Fpasswd?t=" + t, 301, nullptr},
      {"id with dot segments", "/api/resource?id=" + Pct("../../etc/passwd") + "&t=" + t, 200, "inside passwd"},
      {"the route alone", "/api/resource?t=" + t, 404, "Not Found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = s.Get(c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
    if (r.status == 301) {
      const std::string to = r.header.Get("Location");
      // A redirect must not lead back into the resource route, and following it must not yield a
      // 200.
      EXPECT_EQ(to.rfind("/api/resource/", 0), std::string::npos) << to;
      Reply followed = s.Get(to);
      EXPECT_NE(followed.status, 200) << to;
      EXPECT_EQ(followed.body.find("root:"), std::string::npos);
    }
  }

  // An export archive asked by id is handed out and kept; asked by path, once.
  put(s.Path("media/红外相机数据42.zip"), "export");
  const std::string by_id = "/api/resource?id=" + Pct("红外相机数据42.zip") + "&t=" + t;
  const std::string by_path = "/api/resource/" + Pct("红外相机数据42.zip") + "?t=" + t;
  // Fetching by id leaves the archive in place, so the second loop still gets it.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Reply r = s.Get(by_id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "export");
  }
  EXPECT_EQ(s.Get(by_path).body, "export");
  // A fetch by path removes the archive, after which both forms find nothing.
  EXPECT_EQ(s.Get(by_path).status, 404);
  EXPECT_EQ(s.Get(by_id).status, 404);

  // Large files arrive whole (they are streamed from disk, not read into memory first).
  std::string big(6 << 20, '\0');
  // Every byte depends on its position, so a truncated, shifted or repeated chunk would not
  // compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 24);
  put(s.Path("cache/" + HashPath("clip.mp4")), big);
  Reply clip = s.Get("/api/resource/clip.mp4?t=" + t);
  EXPECT_EQ(clip.status, 200);
  EXPECT_EQ(clip.header.Get("Content-Type"), "video/mp4");
  // EXPECT_TRUE is used instead of EXPECT_EQ so that a failure prints only the size, not six
  // megabytes of data.
  EXPECT_TRUE(clip.body == big) << clip.body.size();
  // As with the cache, only the id's last component counts: "../../x.zip" reaches media/x.zip.
  Reply id = s.Get("/api/resource?id=" + Pct("../../x.zip") + "&t=" + t);
  EXPECT_EQ(id.status, 200);
  EXPECT_EQ(id.body, "archive");
  EXPECT_EQ(s.PostForm("/api/resource/x.zip?t=" + t, "").status, 405);
  // Requests are logged with the token redacted.
  const std::string logs = s.AllLogs();
  // The token is logged as "xxx", and the real token appears nowhere in the logs.
  EXPECT_NE(logs.find("/api/resource/A.JPG?t=xxx"), std::string::npos) << logs.substr(0, 2000);
  EXPECT_EQ(logs.find(t), std::string::npos);
}

TEST(Devices, DownloadRequestOnlyForKnownCameras) {
  Service s;
  const std::string t = s.Login();
  AddDevice(s, 7, R"({"type":"camera","name":"北坡"})", NowMs(), 1);
  AddPartner(s, 1, "P1", NowMs());
  // The number of queued download requests. Each accepted case below adds one row and each refused
  // case adds none, so rows_after is cumulative.
  auto rows = [&] { return s.Db().QueryRow("SELECT count(*) AS n FROM download_log")->Int("n"); };
  struct Case {
    const char* zorid;
    int64_t code;
    int64_t rows_after;
  };
  const Case cases[] = {
      {"1001", 403, 0},  // neither own nor partner: refused, nothing queued
      {"P9", 403, 0},
      {"7", 200, 1},
      {"P1", 200, 2},
      {"全部", 200, 3},  // the explicit request for everything
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zorid);
    // Pct is needed for the Chinese "全部".
    json::value v = s.Get("/api/ui/ircam?t=" + t + "&category=camera&export=1&zorid=" + Pct(c.zorid)).Json();
    EXPECT_EQ(v.at("code").as_int64(), c.code) << json::serialize(v);
    EXPECT_EQ(rows(), c.rows_after);
  }
}

TEST(Devices, IrCameraResourcesAndVideoCameras) {
  Service s;
  const std::string t = s.Login();
  AddDevice(s, 7, R"({"type":"camera","name":"北坡","habitat":"A1-B2-20240501"})", NowMs(), 1);
  // Own videos have shoot_ts 1999 down to 1988, and partner videos 999 down to 975. Sorting by
  // time therefore puts all own rows before partner rows.
  for (int i = 1; i <= 12; ++i) {
    s.Db().Exec("INSERT INTO resource (id, zorid, file_type, r_type_label, shoot_ts, status) VALUES (?, 7, 11, '小视频', ?, 0)",
                {"own" + std::to_string(i), 2000 - i});
  }
  for (int i = 1; i <= 25; ++i) {
    s.Db().Exec("INSERT INTO ext_resource (id, imei, file_type, r_type_label, shoot_ts, status) VALUES (?, 'P', 11, '小视频', ?, 0)",
                {"ext" + std::to_string(i), 1000 - i});
  }
  // The photo has the highest shoot_ts but a different r_type_label, so it is excluded from the
  // video pages and comes first in the unfiltered list.
  s.Db().Exec("INSERT INTO resource (id, zorid, file_type, r_type_label, shoot_ts, hd_meta_no, video_meta_no, place_date, "
              "status) VALUES ('photo', 7, 10, '标清图', 5000, 'H', 'V', '20240501', 0)");
  struct Page {
    int page;
    std::vector<std::string> want;
  };
  // The default page size is 10, and the total is 12 + 25 = 37. Page 2 is positions 11 to 20:
  // own11 and own12, then ext1 to ext8. Page 4 holds the last seven.
  const Page pages[] = {
      {2, Concat({"own11", "own12"}, Seq("ext", 1, 8))},
      {3, Seq("ext", 9, 18)},
      {4, Seq("ext", 19, 25)},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.page);
    json::value v = s.Get("/api/ui/ircam?t=" + t + "&category=camera&media=s&r_type=" + Pct("小视频") + "&page=" +
                          std::to_string(p.page))
                        .Json();
    ASSERT_EQ(v.at("code").as_int64(), 200) << json::serialize(v);
    EXPECT_EQ(v.at("data").at("total").as_int64(), 37);
    EXPECT_EQ(Ids(v, "id"), p.want);
  }
  json::value photos = s.Get("/api/ui/ircam?t=" + t + "&category=camera&media=s").Json();
  const auto& first = photos.at("data").at("list").at(0);
  EXPECT_EQ(first.at("id").as_string(), "photo");
  EXPECT_EQ(first.at("hd_state").as_int64(), 0);
  EXPECT_EQ(first.at("video_state").as_int64(), 0);
  // Only the camera's habitat changes, so the photo's hd_state going from 0 to -1 follows from
  // that change alone.
  s.Db().Exec("UPDATE device SET props='{\"type\":\"camera\",\"habitat\":\"A1-B3-20240610\"}' WHERE zorid=7");
  json::value moved = s.Get("/api/ui/ircam?t=" + t + "&category=camera&media=s").Json();
  EXPECT_EQ(moved.at("data").at("list").at(0).at("hd_state").as_int64(), -1);

  // Video cameras: a second registration of one address is refused; the password stays inside.
  const std::string pwd = "pw-" + sys::RandomHex(6);
  Reply reg = s.PostForm("/api/ui/vidcam", "t=" + t + "&name=cam1&ip=10.1.1.1&ident=admin&pwd=" + pwd);
  EXPECT_EQ(reg.Json().at("code").as_int64(), 200) << reg.body;
  // The second registration reuses the address, and the whole refusal body is compared.
  Reply dup = s.PostForm("/api/ui/vidcam", "t=" + t + "&name=cam2&ip=10.1.1.1&pwd=x");
  EXPECT_EQ(dup.body, "{\n    \"code\": 403,\n    \"data\": null,\n    \"message\": \"ip地址不能添加重复\"\n}\n");
  Reply list = s.Get("/api/ui/vidcam?t=" + t);
  EXPECT_EQ(list.Json().at("data").at("total").as_int64(), 1);
  EXPECT_EQ(list.body.find(pwd), std::string::npos);
  // The password is checked against the logs, stdout and stderr together.
  EXPECT_EQ((s.AllLogs() + s.Stdout() + s.Stderr()).find(pwd), std::string::npos);
}

}  // namespace

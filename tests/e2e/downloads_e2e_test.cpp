// Download packages seen from outside: the real binary packs download_log rows into archives
// in its media directory, expires old ones, and lists them at /api/ui/download. Packages are
// read back with Python's zipfile and openpyxl and with Debian's unzip.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "downloads/download_test_util.h"
#include "e2e/harness.h"
#include "sqlet/sqlet.h"
#include "support/text_shapes.h"
#include "sys/crypto.h"
#include "support/eventually.h"

namespace {

using download_testing::Entry;
using download_testing::EntryNames;
using download_testing::Put;
using e2e::Service;
namespace fs = std::filesystem;
namespace json = boost::json;

std::string Script() { return std::string(DOWNLOADS_SOURCE_DIR) + "/package_dump.py"; }

// The file server's layout: h[0]/h[1..2]/h[3..5]/name, h the MD5 of the name.
std::string HashPath(const std::string& name) {
  std::string h = sys::Md5Hex(name);
  return h.substr(0, 1) + "/" + h.substr(1, 2) + "/" + h.substr(3, 3) + "/" + name;
}

// s with every ASCII digit replaced by '#': compares texts of a fixed layout of digits
// ("####-##-##") without std::regex.
std::string Shape(std::string s) {
  for (char& c : s) {
    if (c >= '0' && c <= '9') c = '#';
  }
  return s;
}

std::string PercentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The real service is polled: its packer sleeps 10 s between rows and 30 s when idle.
using support::Eventually;

class DownloadsE2e : public ::testing::Test {
 protected:
  static Service::Options NotStarted() {
    Service::Options o;
    o.start = false;
    return o;
  }

  // A request row created `ago` seconds before the database's now.
  void Request(const std::string& id, int type, int64_t zorid, const std::string& imei, int ago) {
    s_.Db().Exec("INSERT INTO download_log(id,zorid,imei,filename,type,status,created)"
                 "VALUES(?,?,?,'',?,0,NOW(3) - INTERVAL ? SECOND)",
                 {id, zorid, imei, type, ago});
  }
  sqlet::Record Row(const std::string& id) {
    return s_.Db().QueryRow("SELECT * FROM download_log WHERE id=?", {id}).value_or(sqlet::Record{});
  }
  // A resource file at its hash path below the file server's storage; returns its MD5.
  std::string File(const std::string& id) {
    std::string data = "resource " + id + std::string(5000, static_cast<char>(id.size()));
    Put(s_.Path("dst/" + HashPath(id)), data);
    return sys::Md5Hex(data);
  }
  std::vector<Entry> Package(const std::string& id) {
    return download_testing::ReadPackage(Script(), s_.Path("media/" + Row(id).Str("filename")));
  }
  json::array List(const std::string& token) {
    e2e::Reply r = s_.Get("/api/ui/download?limit=100&t=" + token);
    json::value v = r.Json();
    EXPECT_EQ(v.at("code"), 200) << r.body;
    return v.at("data").at("list").as_array();
  }

  Service s_{NotStarted()};
};

TEST_F(DownloadsE2e, PacksInRequestOrderListsAndExpires) {
  // Rows that exist when the service starts: the expiry runs at once.
  for (const char* t : {"download_log", "resource", "ext_resource", "sensor", "sensor_log"}) {
    s_.ExecFile(e2e::SourceDir() + "/schema/" + t + ".sql");
  }
  auto packed = [&](const std::string& id, const std::string& file, int status, int created_days_ago,
                    const char* updated) {
    s_.Db().Exec(std::string("INSERT INTO download_log(id,zorid,filename,type,status,created,updated)"
                             "VALUES(?,0,?,1,?,NOW(3) - INTERVAL ? DAY,") + updated + ")",
                 {id, file, status, created_days_ago});
  };
  packed("old", "红外相机-20000101000000.zip", 2, 12, "NOW(3) - INTERVAL 8 DAY");
  packed("fresh", "红外相机-20000102000000.zip", 2, 11, "NOW(3) - INTERVAL 6 DAY");
  packed("failed", "", 4, 10, "NOW(3)");
  packed("deleted", "红外相机-20000103000000.zip", 2, 9, "NOW(3)");
  Put(s_.Path("media/红外相机-20000101000000.zip"), "old archive");
  Put(s_.Path("media/红外相机-20000102000000.zip"), std::string(5 << 20, 'z'));

  // Cameras 7 (with files, one missing) and 8 (no resources); camera 9 has resources but is
  // unknown to the device table; partner cameras IM1 and IM2.
  std::map<std::string, std::string> md5;
  s_.Db().Exec("INSERT INTO device(zorid,props)VALUES(7,'{\"type\":\"camera\"}'),(8,'{\"type\":\"camera\"}')");
  for (const auto& [id, zorid] : std::vector<std::pair<std::string, int>>{{"7-1.jpg", 7}, {"7-2.mp4", 7}, {"9-1.jpg", 9}}) {
    s_.Db().Exec("INSERT INTO resource(id,zorid,file_type)VALUES(?,?,10)", {id, zorid});
    md5[id] = File(id);
  }
  s_.Db().Exec("INSERT INTO resource(id,zorid,file_type)VALUES('7-gone.jpg',7,10)");
  for (const auto& [id, imei] : std::vector<std::pair<std::string, std::string>>{{"p1.jpg", "IM1"}, {"p2.jpg", "IM2"}}) {
    s_.Db().Exec("INSERT INTO ext_resource(id,imei,file_type)VALUES(?,?,10)", {id, imei});
    md5[id] = File(id);
  }
  // Sensors: soil 501 with a reading missing from one row, air 502; a reading label that sorts
  // before "created" ("PM10") and one after.
  s_.Db().Exec("INSERT INTO sensor(zorid,type,created)VALUES(501,'soil-sensor',1),(502,'air-sensor',1)");
  s_.Db().Exec("INSERT INTO sensor_log(id,zorid,props,created)VALUES"
               "('l1',501,'{\"土壤湿度\":\"25.3\",\"土壤温度\":\"21.5\"}','2024-05-01 08:00:00'),"
               "('l3',501,'{\"土壤湿度\":\"26.0\"}','2024-05-01 10:00:00'),"
               "('l2',501,'{\"土壤温度\":\"22\",\"土壤湿度\":\"25.9\"}','2024-05-01 09:00:00'),"
               "('l4',502,'{\"PM10\":31,\"空气温度\":\"18.2\"}','2024-05-01 08:00:00')");

  // Requested in this order (created), inserted in another.
  Request("sensors", 2, 0, "", 1);
  Request("partner", 1, 0, "IM1", 2);
  Request("empty", 1, 8, "", 3);
  Request("all", 1, 0, "", 4);
  Request("camera7", 1, 7, "", 5);
  const std::vector<std::string> order = {"camera7", "all", "empty", "partner", "sensors"};

  // Everything is in place before the binary starts, so its first pass takes the oldest row at
  // once instead of finding nothing and looking again 30 s later.
  s_.Start();
  std::string token = s_.Login();

  ASSERT_TRUE(Eventually([&] { return Row("old").Int("status") == 3; }, std::chrono::seconds(20)));
  EXPECT_FALSE(fs::exists(s_.Path("media/红外相机-20000101000000.zip")));
  EXPECT_EQ(Row("fresh").Int("status"), 2);
  {
    const std::string out = s_.Stdout(), head = "this is cuurnt date: ";
    size_t at = out.find(head);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(Shape(out.substr(at + head.size(), 20)), "####-##-## ##:##:##\n") << out;
  }

  // The list before packing: newest first, labels in words, no id/zorid/imei.
  json::array list = List(token);
  ASSERT_EQ(list.size(), 9u);
  std::vector<std::string> labels, urls;
  for (const auto& it : list) {
    std::vector<std::string> keys;
    for (const auto& kv : it.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"created", "status", "status_label", "stype", "url"}));
    labels.emplace_back(it.at("status_label").as_string());
    urls.emplace_back(it.at("url").as_string());
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(s_.Port()) + "/api/resource/";
  // Unpacked rows not yet taken by the packer say so and link to the bare resource path; the
  // newest waits behind four others, so it is certainly not taken yet.
  EXPECT_EQ(labels[0], "未进行");
  EXPECT_EQ(list[0].at("status"), 0);
  EXPECT_EQ(list[0].at("stype"), "环境传感器");
  EXPECT_EQ(list[1].at("stype"), "红外相机");
  // Row times as the row records give them: RFC 3339 in local time (the service runs in +08:00).
  for (const auto& it : list) {
    std::string created(it.at("created").as_string());
    std::string shape = Shape(created);
    if (size_t dot = shape.find('.'); dot != std::string::npos) {  // fractional seconds, if any
      size_t end = shape.find_first_not_of('#', dot + 1);
      if (end > dot + 1 && end != std::string::npos) shape.erase(dot, end - dot);
    }
    EXPECT_EQ(shape, "####-##-##T##:##:##+##:##") << created;
    EXPECT_EQ(created.substr(created.size() - 6), "+08:00") << created;
  }
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    if (labels[i] == "未进行") {
      EXPECT_EQ(urls[i], base);
    }
  }
  EXPECT_EQ(labels[5], "打包完成");  // "deleted": its archive is not there
  EXPECT_EQ(labels[6], "打包失败");
  EXPECT_EQ(labels[7], "打包完成(0.004883G)");
  // Rows with a file carry a link signed for that file, with no token in it.
  EXPECT_EQ(text_shapes::SplitSignedLink(urls[7]).base, base + "红外相机-20000102000000.zip") << urls[7];
  EXPECT_EQ(labels[8], "已过期");
  EXPECT_EQ(text_shapes::SplitSignedLink(urls[8]).base, base + "红外相机-20000101000000.zip") << urls[8];

  // One row at a time, in request order: when a row is packed, the later ones are not.
  std::vector<std::string> done;
  bool all_done = Eventually(
      [&] {
        for (size_t i = done.size(); i < order.size(); ++i) {
          if (Row(order[i]).Int("status") != 2) break;
          done.push_back(order[i]);
          for (size_t k = i + 1; k < order.size(); ++k) {
            EXPECT_NE(Row(order[k]).Int("status"), 2) << order[i] << " packed together with " << order[k];
          }
        }
        return done.size() == order.size();
      },
      std::chrono::seconds(150));
  ASSERT_TRUE(all_done) << done.size() << " packed";

  auto names = [&](const std::string& id) { return EntryNames(Package(id)); };
  EXPECT_EQ(names("camera7"), (std::vector<std::string>{"7-1.jpg", "7-2.mp4"}));
  EXPECT_EQ(names("all"), (std::vector<std::string>{"7-1.jpg", "7-2.mp4", "9-1.jpg"}));
  EXPECT_EQ(names("empty"), std::vector<std::string>{});
  EXPECT_EQ(names("partner"), std::vector<std::string>{"p1.jpg"});
  for (const char* id : {"camera7", "all", "partner"}) {
    for (const Entry& e : Package(id)) EXPECT_EQ(e.md5, md5[e.name]) << id << " " << e.name;
  }
  for (const std::string& id : order) {
    SCOPED_TRACE(id);
    std::string file = Row(id).Str("filename");
    EXPECT_EQ(Shape(file), std::string(id == "sensors" ? "环境传感器" : "红外相机") + "-##############.zip");
    int status = 0;
    download_testing::Shell("unzip -tq '" + s_.Path("media/" + file) + "' >/dev/null 2>&1", &status);
    // unzip reports an archive without entries as a warning (exit 1).
    EXPECT_EQ(WEXITSTATUS(status), id == "empty" ? 1 : 0);
  }

  auto sensors = Package("sensors");
  ASSERT_EQ(EntryNames(sensors), (std::vector<std::string>{"501.xlsx", "502.xlsx"}));
  using Rows = std::vector<std::vector<std::string>>;
  ASSERT_EQ(sensors[0].sheets.size(), 1u);
  EXPECT_EQ(sensors[0].sheets[0].name, "传感器数据");
  EXPECT_TRUE(sensors[0].sheets[0].text_cells);
  EXPECT_EQ(sensors[0].sheets[0].rows, (Rows{{"更新时间", "土壤温度", "土壤湿度"},
                                              {"2024-05-01 08:00:00", "21.5", "25.3"},
                                              {"2024-05-01 09:00:00", "22", "25.9"},
                                              {"2024-05-01 10:00:00", "", "26.0"}}));
  ASSERT_EQ(sensors[1].sheets.size(), 1u);
  EXPECT_EQ(sensors[1].sheets[0].rows,
            (Rows{{"PM10", "更新时间", "空气温度"}, {"31.000000", "2024-05-01 08:00:00", "18.2"}}));

  // Rows of status 2 and 4 were never taken: they keep their state, and the media directory
  // holds exactly the five new archives besides the one kept from before.
  EXPECT_EQ(Row("fresh").Int("status"), 2);
  EXPECT_EQ(Row("deleted").Int("status"), 2);
  EXPECT_EQ(Row("failed").Int("status"), 4);
  EXPECT_EQ(Row("failed").Str("filename"), "");
  size_t archives = 0;
  for (const auto& e : fs::directory_iterator(s_.Path("media"))) {
    archives += e.path().filename() != "红外相机-20000102000000.zip" && e.path().filename() != ".link_key";
  }
  EXPECT_EQ(archives, order.size());

  // The work directories are gone; the list shows sizes and links the archives, which the
  // resource endpoint serves.
  EXPECT_TRUE(fs::is_empty(s_.Path("download/icam")));
  EXPECT_TRUE(fs::is_empty(s_.Path("download/sensor")));
  list = List(token);
  const json::object& newest = list[0].as_object();
  std::string file = Row("sensors").Str("filename");
  const std::string link(newest.at("url").as_string());
  const text_shapes::SignedLink signed_link = text_shapes::SplitSignedLink(link);
  ASSERT_TRUE(signed_link.ok) << link;
  EXPECT_EQ(signed_link.base, base + file);
  EXPECT_EQ(link.find(token), std::string::npos);
  const std::string sized(newest.at("status_label").as_string());
  EXPECT_EQ(Shape(sized), "打包完成(#.######G)") << sized;
  EXPECT_EQ(sized.find("打包完成(0."), 0u) << sized;
  // The resource endpoint wants the session's token (the console's cookie carries it).
  e2e::Reply got = s_.Get("/api/resource/" + PercentEncode(file) + "?t=" + token);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, download_testing::Slurp(s_.Path("media/" + file)));

  // The list's link opens the archive by itself, from plain HTTP without a cookie; with one
  // character of its signature changed it does not.
  const std::string query = "?exp=" + signed_link.exp + "&sig=" + signed_link.sig;
  e2e::Reply plain = s_.Get("/api/resource/" + PercentEncode(file) + query);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, got.body);
  std::string forged = signed_link.sig;
  forged[0] = forged[0] == 'f' ? 'e' : 'f';
  e2e::Reply refused = s_.Get("/api/resource/" + PercentEncode(file) + "?exp=" + signed_link.exp + "&sig=" + forged);
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body, got.body);
}

}  // namespace

namespace {

// The export quota from outside. No worker runs in this instance, so every request stays
// queued and the counts do not move under the test.
TEST(DownloadQuota, ALoginGetsAtMostItsQuotaWaitingThen429AndItsSameRequestOnce) {
  e2e::Service::Options o;
  o.extra_yaml = "cluster:\n  workers: false\ndownloads:\n  max_pending_per_user: 2\n";
  e2e::Service s(o);
  const std::string t = s.Login("web");
  auto rows = [&] { return s.Db().QueryRow("SELECT count(*) n FROM download_log")->Int("n"); };
  auto ask = [&](int zorid) { return s.Get("/api/ui/sensor?t=" + t + "&type=x&export=1&zorid=" + std::to_string(zorid)); };

  for (int zorid : {101, 102}) {
    e2e::Reply r = ask(zorid);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Json().at("message"), "ok") << r.body;
  }
  EXPECT_EQ(rows(), 2);
  // The same request again answers as the first did and adds nothing.
  e2e::Reply same = ask(101);
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.Json().at("code"), 200);
  EXPECT_EQ(same.Json().at("message"), "ok");
  EXPECT_EQ(rows(), 2);
  // A third: refused with the limit named.
  e2e::Reply over = ask(103);
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.Json().at("code"), 429);
  EXPECT_NE(std::string(over.Json().at("message").as_string()).find("2"), std::string::npos) << over.body;
  EXPECT_EQ(over.Json().at("data").at("limit"), 2);
  EXPECT_EQ(rows(), 2);
  // Who asked is kept with each package.
  EXPECT_EQ(s.Db().QueryRow("SELECT count(*) n FROM download_owner WHERE login=?", {s.User()})->Int("n"), 2);
}

}  // namespace

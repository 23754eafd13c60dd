// /api/ui/download against a scratch database, served in-process.
#include "downloads/api_ui_download.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/links.h"
#include "base/tokens.h"
#include "downloads/download_test_util.h"
#include "ruta/json.h"
#include "ruta/request_for_test.h"
#include "sqlet/sqlet.h"
#include "support/endpoint_call.h"
#include "support/svcdb.h"
#include "support/text_shapes.h"

namespace downloads {
namespace {

namespace json = boost::json;

// One scratch database, fake clock and login token are shared across the suite. Each test starts
// with an empty download_log and its own media directory.
class DownloadApiDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new svcdb::ServiceDb("downloads_api");
    clock_ = new sys::FakeClock();
    // Tokens are set up on the fake clock before the suite's token is made.
    base::InitTokens(clock_, false);
    token_ = base::genToken("ranger", "护林员", "web").token;
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    // This clears rows left by earlier tests, since the database lives for the whole suite.
    db_->Pool().Exec("DELETE FROM download_log");
    api_.settings.addr = "192.168.1.9:8080";
    api_.settings.media_path = media_.path();
  }

  // Inserts a download_log row. zorid, imei and tmp_dir are fixed, and only id, filename, type,
  // status and created vary.
  void Row(const std::string& id, int64_t type, int64_t status, const std::string& filename, const std::string& created) {
    db_->Pool().Exec("INSERT INTO download_log(id,zorid,imei,filename,tmp_dir,type,status,created)"
                     "VALUES(?,42,'IM7',?,'1714523400000',?,?,?)",
                     {id, filename, type, status, created});
  }
  // Serves the request in-process, keeps the HTTP status in status_ for the test, and parses the
  // body as a JSON object.
  json::object Call(const std::string& method, const std::string& query, const std::string& token = token_) {
    http::Response w = support::Serve(api_, method, "/api/ui/download?t=" + token + query);
    status_ = w.Status();
    return json::parse(w.Body()).as_object();
  }

  static svcdb::ServiceDb* db_;
  static sys::FakeClock* clock_;
  static std::string token_;
  support::TempDir media_{"downloads_api"};
  apiDownload api_;
  int status_ = 0;
};

svcdb::ServiceDb* DownloadApiDb::db_ = nullptr;
sys::FakeClock* DownloadApiDb::clock_ = nullptr;
std::string DownloadApiDb::token_;

TEST_F(DownloadApiDb, EmptyList) {
  EXPECT_EQ(ruta::WriteJson(Call("GET", "")), R"({"code":200,"data":{"total":0,"list":[]},"message":"ok"})");
  EXPECT_EQ(status_, 200);
}

TEST_F(DownloadApiDb, NewestFirstPageByPage) {
  // The 25 rows are created one minute apart, from 08:01 to 08:25, so newest first runs from
  // minute 25 down. Types alternate between 2 and 1, states cycle through 1, 2, 3 and 0, and no
  // row has a file.
  for (int i = 1; i <= 25; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2024-05-01 08:%02d:00", i);
    Row("r" + std::to_string(i), 1 + i % 2, i % 4, "", created);
  }
  // first is the minute of the first item. Page 2 with limit 7 skips 7 rows and starts at minute
  // 18. Page 3 of 10 holds the last 5 rows. Page 4 is empty while total stays 25.
  struct Case {
    const char* query;
    int first, count;  // minute of the first item, number of items
  } cases[] = {
      {"", 25, 10},
      {"&page=2", 15, 10},
      {"&page=2&limit=10", 15, 10},
      {"&page=3", 5, 5},
      {"&page=4", 0, 0},
      {"&limit=100", 25, 25},
      {"&page=2&limit=7", 18, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    json::object r = Call("GET", c.query);
    ASSERT_EQ(r.at("code"), 200) << ruta::WriteJson(r);
    EXPECT_EQ(r.at("message"), "ok");
    EXPECT_EQ(r.at("data").at("total"), 25);
    const json::array& list = r.at("data").at("list").as_array();
    ASSERT_EQ(list.size(), static_cast<size_t>(c.count));
    for (int k = 0; k < c.count; ++k) {
      char want[40];
      // The stored "2024-05-01 08:mm:00" text comes back with a T and a +08:00 offset.
      std::snprintf(want, sizeof want, "2024-05-01T08:%02d:00+08:00", c.first - k);
      EXPECT_EQ(list[k].at("created"), want);
    }
  }
}

TEST_F(DownloadApiDb, ItemsShowStateSizeAndLink) {
  // 5 MiB makes the label read 0.004883G. Only row a has its archive on disk.
  download_testing::Put(media_ / "红外相机-20240501083000.zip", std::string(5 << 20, 'z'));
  // The fraction .250 comes back as .25 in the created member.
  Row("a", 1, 2, "红外相机-20240501083000.zip", "2024-05-01 08:05:00.250");
  Row("b", 2, 2, "环境传感器-20240501083000.zip", "2024-05-01 08:04:00");  // archive deleted by hand
  Row("c", 1, 3, "红外相机-20240420083000.zip", "2024-05-01 08:03:00");
  Row("d", 2, 0, "", "2024-05-01 08:02:00");
  Row("e", 9, 4, "", "2024-05-01 08:01:00");
  // A 600-second lifetime makes every link expire at now_unix + 600.
  base::Links() = base::LinkSigner("download-list-key", 600);
  // The endpoint signs with the suite's fake clock, so now_unix here matches the time it uses.
  api_.clock = clock_;
  const int64_t now_unix = clock_->NowMs() / 1000;
  json::object r = Call("GET", "");
  // Every archive link is signed for its own path, for the configured time, and carries no
  // token; compared below without its query.
  for (auto& item : r.at("data").at("list").as_array()) {
    const std::string url(item.at("url").as_string());
    if (url.back() == '/') continue;  // no file yet: nothing to sign
    text_shapes::SignedLink link = text_shapes::SplitSignedLink(url);
    ASSERT_TRUE(link.ok) << url;
    const std::string path = link.base.substr(link.base.find("/api/resource/"));
    EXPECT_EQ(link.exp, std::to_string(now_unix + 600));
    EXPECT_TRUE(base::Links().Verify(path, link.exp, link.sig, now_unix)) << url;
    item.as_object()["url"] = link.base;
  }
  // Row b is packed but has no archive, so its label has no size. Row c is expired and still has a
  // signed link. Rows d and e have no file and get the bare prefix. Type 9 reads as 未知.
  EXPECT_EQ(ruta::WriteJson(r.at("data").at("list")),
            R"j([{"created":"2024-05-01T08:05:00.25+08:00","status":2,"status_label":"打包完成(0.004883G)",)j"
            R"j("stype":"红外相机","url":"http://192.168.1.9:8080/api/resource/红外相机-20240501083000.zip"},)j"
            R"j({"created":"2024-05-01T08:04:00+08:00","status":2,"status_label":"打包完成",)j"
            R"j("stype":"环境传感器","url":"http://192.168.1.9:8080/api/resource/环境传感器-20240501083000.zip"},)j"
            R"j({"created":"2024-05-01T08:03:00+08:00","status":3,"status_label":"已过期",)j"
            R"j("stype":"红外相机","url":"http://192.168.1.9:8080/api/resource/红外相机-20240420083000.zip"},)j"
            R"j({"created":"2024-05-01T08:02:00+08:00","status":0,"status_label":"未进行",)j"
            R"j("stype":"环境传感器","url":"http://192.168.1.9:8080/api/resource/"},)j"
            R"j({"created":"2024-05-01T08:01:00+08:00","status":4,"status_label":"打包失败",)j"
            R"j("stype":"未知","url":"http://192.168.1.9:8080/api/resource/"}])j");
}

// POST gives the empty envelope and PUT and DELETE the fixed one. A bad token gives 401, and help
// describes the endpoint.
TEST_F(DownloadApiDb, OtherMethodsTokenAndHelp) {
  Row("a", 1, 0, "", "2024-05-01 08:05:00");
  struct Case {
    const char* method;
    const char* want;
  } cases[] = {
      {"POST", R"({"code":0,"data":null,"message":""})"},
      {"PUT", R"({"code":0,"data":"data","message":"ok"})"},
      {"DELETE", R"({"code":0,"data":"data","message":"ok"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(ruta::WriteJson(Call(c.method, "")), c.want);
  }
  json::object bad = Call("GET", "", "not-a-token");
  EXPECT_EQ(status_, 401);
  EXPECT_EQ(bad.at("message"), "用户token失效");

  json::object help = Call("GET", "&help=1");
  EXPECT_EQ(help.at("data").at("for"), "文件下载");
  // The help uri lists the parameters alphabetically, with optional ones in brackets and the
  // required token t in angle brackets.
  EXPECT_EQ(help.at("data").at("uri"), "/api/ui/download?[help]&[id]&[limit]&[page]&<t>");
}

}  // namespace
}  // namespace downloads

// On-demand requests seen from outside: the real binary's /api/ui/dibble/sow against MariaDB,
// and its workers talking to the upstream stand-in (torv_sim, in this process) whose dropped
// files the ingestion worker takes in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ctime>
#include <functional>
#include <set>
#include <thread>

#include <boost/json/serialize.hpp>

#include "e2e/harness.h"
#include "http/form.h"
#include "sqlet/sqlet.h"
#include "torv_sim/simulator.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;
using e2e::Reply;
using e2e::Service;

const std::string kRoute = "/api/ui/dibble/sow";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Str(const boost::json::value& v) { return std::string(v.as_string()); }

using support::Eventually;
// The wait an outcome of this suite gets unless a test says otherwise.
constexpr std::chrono::seconds kWait{40};

void CreateTables(Service& s) {
  for (const char* t : {"resource", "sync_resource", "sync_resource_queue"})
    s.ExecFile(e2e::SourceDir() + "/schema/" + t + ".sql");
}

void AddCamera(Service& s, int64_t zorid, const std::string& props, int64_t updated_ms) {
  s.Db().Exec("INSERT INTO device (zorid, props, updated) VALUES (?, ?, ?)", {zorid, props, updated_ms});
}

std::string CameraProps(const std::string& habitat, const std::string& channel) {
  return R"({"type":"camera","name":"溪边","habitat":")" + habitat + R"(","uploadChannel":")" + channel + R"("})";
}

void AddResource(Service& s, const std::string& id, int64_t zorid, const std::string& biotope, const std::string& hd,
                 const std::string& video) {
  s.Db().Exec(
      "INSERT INTO resource (id, zorid, biotope, file_type, r_type_label, shoot_ts, hd_meta_no, video_meta_no, "
      "place_date, created) VALUES (?, ?, ?, 10, '标清图', 1714523400, ?, ?, '20240315', 1714524000)",
      {id, zorid, biotope, hd, video});
}

struct Outcome {
  int64_t code;
  std::string message;
};

Outcome Post(Service& s, const std::string& token, const std::string& form) {
  Reply r = s.PostForm(kRoute, "t=" + token + "&" + form);
  auto v = r.Json();
  return {v.at("code").as_int64(), Str(v.at("message"))};
}

std::optional<sqlet::Record> Sync(Service& s, const std::string& id) {
  return s.Db().QueryRow("SELECT * FROM sync_resource WHERE id = ?", {id});
}
std::optional<sqlet::Record> Queue(Service& s, const std::string& id) {
  return s.Db().QueryRow("SELECT * FROM sync_resource_queue WHERE id = ?", {id});
}

std::string Id(const std::string& habitat, int n) {
  char buf[16];
  snprintf(buf, sizeof buf, "-%05d.JPG", n);
  return habitat + buf;
}

// Cameras and photos for the request tests. No upstream answers (torv_host points nowhere), so
// the dispatcher never gets a token and leaves the orders queued (status 0 or 1).
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    Service::Options o;
    o.start = false;
    s_ = std::make_unique<Service>(o);
    CreateTables(*s_);
    int64_t now = NowMs();
    AddCamera(*s_, 7001, CameraProps("H1-C1-20240315", "4g"), now);
    AddCamera(*s_, 7002, CameraProps("H9-C2-20240315", "4g"), now);  // moved: its photos name H1-C2
    AddCamera(*s_, 7003, CameraProps("H1-C3-20240315", "4g"), now - 49LL * 3600 * 1000);  // silent
    AddCamera(*s_, 7004, CameraProps("H1-C4-20240315", "nb"), now);
    AddCamera(*s_, 7005, R"({"type":"camera","habitat":"H1-C5-20240315"})", now);  // no uploadChannel
    AddCamera(*s_, 7006, CameraProps("H1-C6-20240315", "4g"), now - 47LL * 3600 * 1000);  // 47 h: still fine
    for (int n = 1; n <= 9; ++n) AddResource(*s_, Id("H1-C1-20240315", n), 7001, "H1-C1-20240315", "M" + std::to_string(n), "V" + std::to_string(n));
    AddResource(*s_, Id("H1-C1-20240315", 10), 7001, "H1-C1-20240315", "M10", "");  // no video number
    AddResource(*s_, Id("H1-C2-20240315", 1), 7002, "H1-C2-20240315", "M21", "V21");
    AddResource(*s_, Id("H1-C2-20240315", 2), 7002, "H1-C2-20240315", "M22", "");
    AddResource(*s_, Id("H1-C3-20240315", 1), 7003, "H1-C3-20240315", "M31", "V31");
    AddResource(*s_, Id("H1-C4-20240315", 1), 7004, "H1-C4-20240315", "M41", "V41");
    AddResource(*s_, Id("H1-C5-20240315", 1), 7005, "H1-C5-20240315", "M51", "V51");
    AddResource(*s_, Id("H1-C6-20240315", 1), 7006, "H1-C6-20240315", "M61", "V61");
    AddResource(*s_, "H1-20240315-00001.JPG", 7001, "H1", "M71", "V71");  // habitat without a camera part
    s_->Db().Exec("UPDATE resource SET status = 1 WHERE id = ?", {Id("H1-C1-20240315", 9)});  // deleted
    s_->Start();
    t_ = s_->Login();
  }

  std::unique_ptr<Service> s_;
  std::string t_;
};

TEST_F(Requests, RefusalsAndTheirMessages) {
  const std::string c1 = "H1-C1-20240315";
  struct Case {
    std::string form;
    int64_t code;
    std::string message;
  } cases[] = {
      {"id=nope&type=1", 403, "当前资源信息不存在"},
      {"type=1", 403, "当前资源信息不存在"},  // no id: reported among the argument errors, not acted on
      {"id=" + Id(c1, 9) + "&type=1", 403, "当前资源信息不存在"},  // deleted resource
      {"id=" + Id("H1-C5-20240315", 1) + "&type=1", 403, "当前资源信息不存在"},
      {"id=" + Id("H1-C5-20240315", 1) + "&type=1&cstate=1", 403, "当前资源信息不存在"},  // even a cancel
      {"id=" + Id(c1, 1) + "&type=3", 403, "点播资源类型错误"},
      {"id=" + Id(c1, 1), 403, "点播资源类型错误"},
      {"id=" + Id(c1, 1) + "&type=1", 200, "点播成功"},
      {"id=" + Id(c1, 1) + "&type=1", 403, "当前高清图已经点播过"},
      {"id=" + Id(c1, 1) + "&type=1&cstate=5", 403, "操作状态不合法"},
      {"id=" + Id(c1, 1) + "&type=1&cstate=0", 403, "操作状态不合法"},
      // New requests skip the camera checks; the retry of the same camera is refused.
      {"id=" + Id("H1-C3-20240315", 1) + "&type=1", 200, "点播成功"},
      {"id=" + Id("H1-C3-20240315", 1) + "&type=1&cstate=2", 403, "当前相机已失联，无法进行点播！"},
      {"id=" + Id("H1-C6-20240315", 1) + "&type=1", 200, "点播成功"},
      {"id=" + Id("H1-C6-20240315", 1) + "&type=1&cstate=2", 200, "ok"},
      {"id=" + Id("H1-C4-20240315", 1) + "&type=1", 200, "点播成功"},
      {"id=" + Id("H1-C4-20240315", 1) + "&type=1&cstate=2", 403, "当前相机信号弱，无法进行点播，请隔天再试！"},
      {"id=" + Id("H1-C4-20240315", 1) + "&type=1&cstate=7", 403, "当前相机信号弱，无法进行点播，请隔天再试！"},
      {"id=" + Id("H1-C2-20240315", 1) + "&type=1", 200, "点播成功"},
      {"id=" + Id("H1-C2-20240315", 1) + "&type=1&cstate=2", 403, "当前相机已被回收，无法进行点播"},
      // A habitat without a camera part fails the new request as a whole.
      {"id=H1-20240315-00001.JPG&type=1", -1, "internal server error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    Outcome o = Post(*s_, t_, c.form);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.message, c.message);
  }
  EXPECT_FALSE(Sync(*s_, "H1-20240315-00001.JPG"));
  Reply put = s_->Request("PUT", kRoute + "?t=" + t_);
  EXPECT_EQ(put.Json().at("code").as_int64(), 405);
  EXPECT_EQ(Str(put.Json().at("message")), "Method Not Allowed");
  Reply anon = s_->Get(kRoute + "?t=nope&rnum=1");
  EXPECT_EQ(anon.status, 401);
}

// The endpoint's description: every argument with its type, required flag, methods, default and
// memo, in name order.
TEST_F(Requests, HelpDescribesEveryArgument) {
  EXPECT_EQ(s_->Get(kRoute + "?help").status, 401);  // described only to a caller with a token
  auto v = s_->Get(kRoute + "?help&t=" + t_).Json();
  ASSERT_EQ(v.at("code").as_int64(), 200);
  EXPECT_EQ(Str(v.at("data").at("for")), "资源点播功能");
  struct Arg {
    std::string name, type;
    bool required;
    std::string methods;  // "" when the argument applies to every method
    std::string def;      // the default as JSON text; "" when required
    std::string memo;
  };
  const std::vector<Arg> want = {
      {"cstate", "int", false, "POST", "0", "1 撤销 2重试 3删除 5下载 "},
      {"help", "bool", false, "", "false", ""},
      {"id", "string", true, "POST", "", "资源id"},
      {"limit", "int", false, "", "10", "每页返回条数"},
      {"page", "int", false, "", "1", "返回的页码"},
      {"rnum", "int", false, "", "0", "获取资源 排队中+获取中的"},
      {"s_type", "int", false, "", "0", "0 全部 1=未获取 2=已获取"},
      {"t", "string", true, "", "", "访问令牌"},
      {"type", "int", false, "POST", "0", "类型1=获取高清图 2=获取小视屏"},
  };
  std::vector<Arg> got;
  for (const auto& a : v.at("data").at("arg").as_array()) {
    const auto& o = a.as_object();
    got.push_back({Str(o.at("name")), Str(o.at("type")), o.at("required").as_bool(),
                   o.contains("methods") ? Str(o.at("methods")) : "",
                   o.contains("default") ? boost::json::serialize(o.at("default")) : "", Str(o.at("memo"))});
  }
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].required, want[i].required);
    EXPECT_EQ(got[i].methods, want[i].methods);
    EXPECT_EQ(got[i].def, want[i].def);
    EXPECT_EQ(got[i].memo, want[i].memo);
  }
}

TEST_F(Requests, MovedCameraRetryRemovesOrResetsTheRequest) {
  const std::string both = Id("H1-C2-20240315", 1), hd_only = Id("H1-C2-20240315", 2);
  ASSERT_EQ(Post(*s_, t_, "id=" + both + "&type=1").code, 200);
  ASSERT_EQ(Post(*s_, t_, "id=" + hd_only + "&type=1").code, 200);
  for (const std::string& id : {both, hd_only}) EXPECT_EQ(Post(*s_, t_, "id=" + id + "&type=1&cstate=2").code, 403);
  auto kept = Sync(*s_, both);  // both meta numbers: the row stays with its HD state reset
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Int("hd_state"), 0);
  EXPECT_FALSE(Sync(*s_, hd_only));
  EXPECT_FALSE(Queue(*s_, both));
  EXPECT_FALSE(Queue(*s_, hd_only));
}

TEST_F(Requests, CancelAndDeleteAreTheSame) {
  const std::string c1 = "H1-C1-20240315";
  for (int n : {2, 3, 10}) ASSERT_EQ(Post(*s_, t_, "id=" + Id(c1, n) + "&type=1").code, 200);
  s_->Db().Exec("UPDATE sync_resource SET hd_ts = 1714523400000");
  EXPECT_EQ(Post(*s_, t_, "id=" + Id(c1, 2) + "&type=1&cstate=1").message, "ok");
  EXPECT_EQ(Post(*s_, t_, "id=" + Id(c1, 3) + "&type=1&cstate=3").message, "ok");
  EXPECT_EQ(Post(*s_, t_, "id=" + Id(c1, 10) + "&type=1&cstate=3").message, "ok");
  for (int n : {2, 3}) {
    SCOPED_TRACE(n);
    auto row = Sync(*s_, Id(c1, n));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Int("hd_state"), 5);
    EXPECT_EQ(row->Int("hd_ts"), 0);
    EXPECT_FALSE(Queue(*s_, Id(c1, n)));
  }
  EXPECT_FALSE(Sync(*s_, Id(c1, 10)));  // the resource lacks a video number: the row goes
  EXPECT_FALSE(Queue(*s_, Id(c1, 10)));
}

// A cancel or delete that names no kind, or an unknown one, still closes the request: its queue
// rows go and every open state (1 or 2) of the resource is cancelled; a received file (3)
// stays received, whichever kind is named.
TEST_F(Requests, CancelWithoutAKnownKindClosesEveryOpenState) {
  const std::string c1 = "H1-C1-20240315";
  struct Case {
    int n;
    std::string form;  // after the id
    int hd, video;     // states before
    int64_t want_hd, want_video;
  } cases[] = {
      {4, "&cstate=1", 1, 0, 5, 0},
      {5, "&type=0&cstate=3", 2, 1, 5, 5},
      {6, "&type=7&cstate=1", 3, 2, 3, 5},
      {7, "&cstate=3", 3, 0, 3, 0},
      {8, "&type=1&cstate=1", 3, 0, 3, 0},  // a known kind: its received file is kept too
  };
  auto count = [&] { return s_->Get(kRoute + "?t=" + t_ + "&rnum=1").Json().at("data").as_int64(); };
  for (const Case& c : cases) {
    s_->Db().Exec("INSERT INTO sync_resource (id, biotope, hd_meta_no, video_meta_no, zorid, hd_state, video_state, "
                  "hd_ts, video_ts) VALUES (?, ?, ?, ?, 7001, ?, ?, 1714523400000, 1714523400000)",
                  {Id(c1, c.n), c1, "M" + std::to_string(c.n), "V" + std::to_string(c.n), c.hd, c.video});
    s_->Db().Exec("INSERT INTO sync_resource_queue (id, biotope, camera_no, meta_no, zorid, type, status) "
                  "VALUES (?, ?, 'C1', ?, 7001, ?, 0)",
                  {Id(c1, c.n), c1, "M" + std::to_string(c.n), c.hd == 1 || c.hd == 2 ? 1 : 2});
  }
  int64_t open = count();
  EXPECT_EQ(open, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(Post(*s_, t_, "id=" + Id(c1, c.n) + c.form).message, "ok");
    auto row = Sync(*s_, Id(c1, c.n));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Int("hd_state"), c.want_hd);
    EXPECT_EQ(row->Int("video_state"), c.want_video);
    EXPECT_EQ(row->Int("hd_ts"), c.want_hd == 5 ? 0 : 1714523400000);
    EXPECT_EQ(row->Int("video_ts"), c.want_video == 5 ? 0 : 1714523400000);
    EXPECT_FALSE(Queue(*s_, Id(c1, c.n)));
    int64_t closed = (c.hd == 1 || c.hd == 2) + (c.video == 1 || c.video == 2) - (c.want_hd == 1 || c.want_hd == 2) -
                     (c.want_video == 1 || c.want_video == 2);
    EXPECT_EQ(count(), open - closed);
    open = count();
  }
  EXPECT_EQ(count(), 0);
  auto list = s_->Get(kRoute + "?t=" + t_ + "&s_type=1").Json();
  EXPECT_EQ(list.at("data").at("total").as_int64(), 0);
}

TEST_F(Requests, VideoRequestsOrderThePhotosNumber) {
  const std::string c1 = "H1-C1-20240315";
  // A row created by the video request keeps the resource's own video number.
  ASSERT_EQ(Post(*s_, t_, "id=" + Id(c1, 4) + "&type=2").message, "点播成功");
  auto q = Queue(*s_, Id(c1, 4));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Str("meta_no"), "M4");
  EXPECT_EQ(q->Int("type"), 2);
  EXPECT_EQ(q->Str("camera_no"), "C1");
  auto row = Sync(*s_, Id(c1, 4));
  EXPECT_EQ(row->Str("hd_meta_no"), "M4");
  EXPECT_EQ(row->Str("video_meta_no"), "V4");
  EXPECT_EQ(row->Int("video_state"), 1);
  EXPECT_EQ(row->Int("hd_state"), 0);
  // A request for the other kind of a resource whose order is still queued fails at the
  // queue's key (the id alone), and leaves no queued state behind.
  ASSERT_EQ(Post(*s_, t_, "id=" + Id(c1, 10) + "&type=1").message, "点播成功");  // no video number
  Outcome dup = Post(*s_, t_, "id=" + Id(c1, 10) + "&type=2");
  EXPECT_EQ(dup.code, -1);
  EXPECT_EQ(dup.message, "internal server error");
  row = Sync(*s_, Id(c1, 10));
  EXPECT_EQ(row->Int("video_state"), 0);
  EXPECT_EQ(row->Str("video_meta_no"), "");
  EXPECT_EQ(Queue(*s_, Id(c1, 10))->Int("type"), 1);

  // An existing row without a video number takes the photo's number.
  s_->Db().Exec("INSERT INTO sync_resource (id, biotope, hd_meta_no, video_meta_no, zorid, hd_state) "
                "VALUES (?, ?, 'M5', '', 7001, 3)",
                {Id(c1, 5), c1});
  ASSERT_EQ(Post(*s_, t_, "id=" + Id(c1, 5) + "&type=2").message, "点播成功");
  EXPECT_EQ(Sync(*s_, Id(c1, 5))->Str("video_meta_no"), "M5");
  EXPECT_EQ(Queue(*s_, Id(c1, 5))->Str("meta_no"), "M5");

  // An HD request copies the resource's video number, so the video is then taken as requested.
  ASSERT_EQ(Post(*s_, t_, "id=" + Id(c1, 6) + "&type=1").message, "点播成功");
  EXPECT_EQ(Sync(*s_, Id(c1, 6))->Str("video_meta_no"), "V6");
  EXPECT_EQ(Post(*s_, t_, "id=" + Id(c1, 6) + "&type=2").message, "当前小视频已经点播过");
}

TEST_F(Requests, RetryQueuesTheOrderAgain) {
  const std::string id = Id("H1-C1-20240315", 7);
  ASSERT_EQ(Post(*s_, t_, "id=" + id + "&type=1").code, 200);
  s_->Db().Exec("UPDATE sync_resource SET hd_state = 4 WHERE id = ?", {id});
  s_->Db().Exec("UPDATE sync_resource_queue SET status = 2, order_issued = 4, demand_ts = 5, demand_times = 2, "
                "created = '2024-05-01 08:00:00' WHERE id = ?",
                {id});
  int64_t before = NowMs() / 1000;
  EXPECT_EQ(Post(*s_, t_, "id=" + id + "&type=1&cstate=2").message, "ok");
  auto q = Queue(*s_, id);
  EXPECT_EQ(Sync(*s_, id)->Int("hd_state"), 1);
  EXPECT_EQ(q->Int("status"), 1);
  EXPECT_EQ(q->Int("order_issued"), 0);
  EXPECT_EQ(q->Int("demand_ts"), 0);
  EXPECT_EQ(q->Int("demand_times"), 0);
  EXPECT_GE(q->Int("retry_time"), before);
  EXPECT_LE(q->Int("retry_time"), NowMs() / 1000 + 1);
  EXPECT_NE(q->Str("created").substr(0, 10), "2024-05-01");
}

TEST_F(Requests, CountAndList) {
  auto get = [&](const std::string& query) { return s_->Get(kRoute + "?t=" + t_ + query).Json(); };
  // No requests yet: the count is 0, given with any value.
  for (const char* q : {"&rnum=1", "&rnum=0", "&rnum="}) {
    SCOPED_TRACE(q);
    auto v = get(q);
    EXPECT_EQ(v.at("code").as_int64(), 200);
    EXPECT_EQ(Str(v.at("message")), "ok");
    EXPECT_EQ(v.at("data").as_int64(), 0);
  }
  auto empty = get("");
  EXPECT_EQ(empty.at("data").at("total").as_int64(), 0);
  EXPECT_TRUE(empty.at("data").at("list").as_array().empty());

  // Requests written directly, at queue status 2, which no worker changes within the test.
  const std::string c1 = "H1-C1-20240315";
  struct Row {
    int n, type, hd_state, video_state;
    const char* updated;  // newest change first in the list
  } rows[] = {
      {1, 1, 3, 0, "2024-05-01 08:00:04"},  // received
      {2, 1, 2, 0, "2024-05-01 08:00:03"},  // fetching
      {3, 1, 5, 0, "2024-05-01 08:00:02"},  // cancelled
      {4, 2, 0, 1, "2024-05-01 08:00:01"},  // video queued
  };
  for (const Row& r : rows) {
    s_->Db().Exec("INSERT INTO sync_resource (id, biotope, hd_meta_no, video_meta_no, zorid, hd_state, video_state) "
                  "VALUES (?, ?, ?, ?, 7001, ?, ?)",
                  {Id(c1, r.n), c1, "M" + std::to_string(r.n), "V" + std::to_string(r.n), r.hd_state, r.video_state});
    s_->Db().Exec("INSERT INTO sync_resource_queue (id, biotope, camera_no, meta_no, zorid, type, status, updated) "
                  "VALUES (?, ?, 'C1', ?, 7001, ?, 2, ?)",
                  {Id(c1, r.n), c1, "M" + std::to_string(r.n), r.type, r.updated});
  }
  // A queue row without a request row shows in the plain list only.
  s_->Db().Exec("INSERT INTO sync_resource_queue (id, biotope, camera_no, meta_no, zorid, type, status, updated) "
                "VALUES ('orphan.JPG', ?, 'C1', 'M0', 99, 1, 2, '2024-05-01 08:00:00')",
                {c1});

  EXPECT_EQ(get("&rnum=1").at("data").as_int64(), 2);  // HD 2 fetching + the queued video
  auto ids = [](const boost::json::value& v) {
    std::vector<std::string> out;
    for (const auto& it : v.at("data").at("list").as_array()) out.push_back(Str(it.at("id")));
    return out;
  };
  struct Case {
    std::string query;
    int64_t total;
    std::vector<std::string> ids;
  } cases[] = {
      {"", 5, {Id(c1, 1), Id(c1, 2), Id(c1, 3), Id(c1, 4), "orphan.JPG"}},
      {"&s_type=1", 3, {Id(c1, 2), Id(c1, 3), Id(c1, 4)}},
      {"&s_type=2", 1, {Id(c1, 1)}},
      {"&s_type=9", 5, {Id(c1, 1), Id(c1, 2), Id(c1, 3), Id(c1, 4), "orphan.JPG"}},
      {"&limit=2&page=2", 5, {Id(c1, 3), Id(c1, 4)}},
      {"&limit=2&page=4", 5, {}},
      // A rejected page is page 1, a rejected limit is clamped into 1..100.
      {"&limit=2&page=0", 5, {Id(c1, 1), Id(c1, 2)}},
      {"&limit=2&page=-1", 5, {Id(c1, 1), Id(c1, 2)}},
      {"&limit=0", 5, {Id(c1, 1)}},
      {"&limit=10000000", 5, {Id(c1, 1), Id(c1, 2), Id(c1, 3), Id(c1, 4), "orphan.JPG"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto v = get(c.query);
    EXPECT_EQ(v.at("data").at("total").as_int64(), c.total);
    EXPECT_EQ(ids(v), c.ids);
  }
  // The members of one row, in their order.
  Reply r = s_->Get(kRoute + "?t=" + t_ + "&limit=1&page=2");
  auto row = r.Json().at("data").at("list").at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : row) keys.push_back(std::string(kv.key()));
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "id", "biotope", "camera_no", "meta_no", "zorid", "url", "type",
                                            "type_label", "status", "status_label", "cont_status", "order_issued",
                                            "retry_time", "msg", "created"}));
  EXPECT_EQ(Str(row.at("name")), "溪边");
  EXPECT_EQ(Str(row.at("zorid")), "7001");
  EXPECT_EQ(Str(row.at("url")), "http://127.0.0.1:9/" + Id(c1, 2));
  EXPECT_EQ(Str(row.at("type_label")), "高清图");
  EXPECT_EQ(row.at("status").as_int64(), 2);
  EXPECT_EQ(Str(row.at("status_label")), "获取中");
  EXPECT_EQ(row.at("cont_status").as_int64(), 2);
  EXPECT_EQ(Str(row.at("camera_no")), "C1");
  EXPECT_EQ(Str(row.at("created")).substr(10, 1), "T");  // RFC 3339
  auto list = get("").at("data").at("list").as_array();
  EXPECT_EQ(Str(list[2].at("status_label")), "");        // cancelled
  EXPECT_EQ(Str(list[3].at("type_label")), "小视频");
  EXPECT_EQ(Str(list[3].at("status_label")), "排队中");
  EXPECT_EQ(Str(list[4].at("name")), "-");  // no device row
  EXPECT_EQ(Str(list[4].at("status_label")), "无资源");
}

// Workers that run at start-up: the 48-hour time-out and the progress texts.
TEST(OnDemandWorkers, StalledRequestFailsAndTextsAppear) {
  Service::Options o;
  o.start = false;
  Service s(o);
  CreateTables(s);
  AddCamera(s, 7004, CameraProps("H1-C4-20240315", "nb"), NowMs());
  const std::string stalled = Id("H1-C4-20240315", 1), fresh = Id("H1-C4-20240315", 2),
                    failed = Id("H1-C4-20240315", 3);
  for (const std::string& id : {stalled, fresh, failed}) {
    s.Db().Exec("INSERT INTO sync_resource (id, biotope, hd_meta_no, zorid, hd_state) VALUES (?, 'H1-C4-20240315', ?, "
                "7004, ?)",
                {id, "M" + id, id == failed ? 4 : 2});
    s.Db().Exec("INSERT INTO sync_resource_queue (id, biotope, camera_no, meta_no, zorid, type, status, order_issued) "
                "VALUES (?, 'H1-C4-20240315', 'C4', ?, 7004, 1, 2, 1)",
                {id, "M" + id});
  }
  s.Db().Exec("UPDATE sync_resource SET updated = NOW(3) - INTERVAL 48 HOUR - INTERVAL 1 MINUTE WHERE id = ?", {stalled});
  s.Db().Exec("UPDATE sync_resource SET updated = NOW(3) - INTERVAL 47 HOUR WHERE id = ?", {fresh});
  s.Start();
  // The time-out runs at start-up; the progress texts too (and then every minute).
  EXPECT_TRUE(Eventually([&] { return Sync(s, stalled)->Int("hd_state") == 4; }, kWait));
  auto msg = [&](const std::string& id) { return Queue(s, id)->Str("msg"); };
  EXPECT_TRUE(Eventually([&] { return msg(failed) == "(当前相机信号弱,传输失败,建议重新部署相机)"; }, kWait)) << msg(failed);
  EXPECT_TRUE(Eventually([&] { return msg(fresh) == "(点播指令已经下发，等待相机获取指令)"; }, kWait)) << msg(fresh);
  EXPECT_EQ(Sync(s, fresh)->Int("hd_state"), 2);
}

// Progress texts written at start-up. The `resource` table here lacks hd_meta_no (start-up keeps
// an existing table), so the dispatcher's read, which joins it, fails every pass: the queued
// orders stay at status 0 as written and the counts do not race with the dispatcher.
TEST(OnDemandWorkers, QueuedCountsAndTheRetrySlot) {
  Service::Options o;
  o.start = false;
  Service s(o);
  for (const char* t : {"sync_resource", "sync_resource_queue"})
    s.ExecFile(e2e::SourceDir() + "/schema/" + t + ".sql");
  s.Db().Exec("CREATE TABLE resource (id varchar(64) NOT NULL PRIMARY KEY)");
  const std::string c1 = "H1-C1-20240315";
  struct Row {
    int n, state, status, order_issued;
    const char* created;
  } rows[] = {
      {1, 1, 0, 0, "2024-05-01 08:00:00"},
      {2, 1, 0, 0, "2024-05-01 08:00:01"},
      {3, 1, 0, 0, "2024-05-01 08:00:03"},
      {4, 1, 1, 0, "2024-05-01 08:00:02"},  // being ordered: not counted as waiting ahead
      {5, 2, 2, 2, "2024-05-01 08:00:04"},  // fetched by the camera, not sent back yet
  };
  for (const Row& r : rows) {
    s.Db().Exec("INSERT INTO sync_resource (id, biotope, hd_meta_no, zorid, hd_state) VALUES (?, ?, ?, 7001, ?)",
                {Id(c1, r.n), c1, "M" + std::to_string(r.n), r.state});
    s.Db().Exec("INSERT INTO sync_resource_queue (id, biotope, camera_no, meta_no, zorid, type, status, "
                "order_issued, created) VALUES (?, ?, 'C1', ?, 7001, 1, ?, ?, ?)",
                {Id(c1, r.n), c1, "M" + std::to_string(r.n), r.status, r.order_issued, r.created});
  }
  // Fetched at noon two local days ago: the first return slot and the midnight and 08:00
  // retries have passed, so the text names 16:00 of the day after the fetch.
  time_t now = time(nullptr);
  struct tm day {};
  localtime_r(&now, &day);
  day.tm_mday -= 2;
  day.tm_hour = 12;
  day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  time_t changed = mktime(&day);
  char slot[32];
  time_t next_day = changed + 24 * 3600;
  strftime(slot, sizeof slot, "%Y-%m-%d", localtime_r(&next_day, &day));
  // The fetch was recorded by the order check then; the row's `updated` is later (now), which
  // must not move the slots.
  s.Db().Exec("UPDATE sync_resource_queue SET demand_ts = ? WHERE id = ?", {static_cast<int64_t>(changed), Id(c1, 5)});
  s.Start();

  struct Want {
    int n;
    std::string msg;
  } wants[] = {
      {1, "(您前面还有0个等待点播,预计明天触发)"},
      {2, "(您前面还有1个等待点播,预计1天后触发)"},
      {3, "(您前面还有2个等待点播,预计2天后触发)"},
      {4, "(您前面还有2个等待点播,预计2天后触发)"},
      {5, "(第一次回传失败,正在尝试第二次回传,预计" + std::string(slot) + " 16点前回传成功)"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.n);
    EXPECT_TRUE(Eventually([&] { return Queue(s, Id(c1, w.n))->Str("msg") == w.msg; }, kWait))
        << Queue(s, Id(c1, w.n))->Str("msg");
  }
  // The list shows the stored texts.
  std::string t = s.Login();
  auto list = s.Get(kRoute + "?t=" + t + "&limit=10").Json().at("data").at("list").as_array();
  ASSERT_EQ(list.size(), 5u);
  std::set<std::string> shown;
  for (const auto& it : list) shown.insert(Str(it.at("msg")));
  EXPECT_TRUE(shown.count("(您前面还有0个等待点播,预计明天触发)"));
}

// The whole flow with the upstream stand-in.
class Flow : public ::testing::Test {
 protected:
  void StartWith(int order_code) {
    torvsim::Options so;
    so.delay = std::chrono::seconds(2);  // the camera fetches the order two seconds after it is stored
    sim_ = std::make_unique<torvsim::Simulator>(so);
    sim_->SetOrderCode(order_code);
    sim_->Start();
    Service::Options o;
    o.start = false;
    o.overrides["torv_host"] = sim_->Url();
    s_ = std::make_unique<Service>(o);
    CreateTables(*s_);
    AddCamera(*s_, 7001, CameraProps("H1-C1-20240315", "4g"), NowMs());
    for (int n = 1; n <= 3; ++n)
      AddResource(*s_, Id("H1-C1-20240315", n), 7001, "H1-C1-20240315", "M" + std::to_string(n), "V" + std::to_string(n));
    sim_->SetDropTarget(s_->Path("torv"), &s_->Db());  // the service's torv_path
    s_->Start();
    t_ = s_->Login();
    ASSERT_TRUE(Eventually([&] { return !sim_->LatestToken().empty(); }, kWait));
  }
  void TearDown() override {
    if (s_ && sim_) {
      // Tokens never reach the logs.
      std::string logs = s_->AllLogs() + s_->Stdout() + s_->Stderr();
      EXPECT_EQ(logs.find(sim_->LatestToken()), std::string::npos);
    }
    s_.reset();
    sim_.reset();
  }

  std::unique_ptr<torvsim::Simulator> sim_;
  std::unique_ptr<Service> s_;
  std::string t_;
};

TEST_F(Flow, RefusedOrdersStayQueued) {
  StartWith(500);
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(Post(*s_, t_, "id=" + Id("H1-C1-20240315", n) + "&type=1").code, 200);
  ASSERT_TRUE(Eventually([&] { return sim_->CallCount("/api/telop/pod") >= 3; }, kWait));
  ASSERT_TRUE(Eventually([&] {
    auto r = s_->Db().QueryRow("SELECT COUNT(*) AS n FROM sync_resource_queue WHERE status = 0");
    return r && r->Int("n") == 3;
  }, kWait));
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(Sync(*s_, Id("H1-C1-20240315", n))->Int("hd_state"), 1);
  EXPECT_NE(s_->AllLogs().find("点播失败, code:500, mesg:station busy"), std::string::npos);
}

TEST_F(Flow, AcceptedOrderArrivesThroughTheDropDirectory) {
  StartWith(200);
  const std::string id = Id("H1-C1-20240315", 1);
  ASSERT_EQ(Post(*s_, t_, "id=" + id + "&type=1").code, 200);
  // Sent and accepted: status 2 with the HD state "fetching" ...
  ASSERT_TRUE(Eventually([&] {
    auto q = Queue(*s_, id);
    auto r = Sync(*s_, id);
    return q && r && q->Int("status") == 2 && r->Int("hd_state") >= 2;
  }, kWait));
  EXPECT_EQ(sim_->CallCount("/api/telop/pod"), 1u);
  // ... then the stand-in drops the HD image, and the ingestion worker takes it in.
  ASSERT_TRUE(Eventually([&] { return Sync(*s_, id)->Int("hd_state") == 3; }, std::chrono::seconds(60)));
  auto res = s_->Db().QueryRow("SELECT r_type_label, hd_meta_no FROM resource WHERE id = ?", {id});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Str("r_type_label"), "高清图");
  EXPECT_EQ(res->Str("hd_meta_no"), "M1");
  EXPECT_GT(Sync(*s_, id)->Int("hd_ts"), 0);
  EXPECT_TRUE(fs::exists(s_->Path("dfs/" + id)));
  auto list = s_->Get(kRoute + "?t=" + t_ + "&s_type=2").Json();
  ASSERT_EQ(list.at("data").at("total").as_int64(), 1);
  EXPECT_EQ(Str(list.at("data").at("list").at(0).at("status_label")), "获取完成");
}

TEST_F(Flow, ForeignOrderAtTheStationMakesTheCheckSendAgain) {
  StartWith(200);
  sim_->Seed(7001, "X", "xyz");  // slot 0 holds an order of neither kind
  const std::string id = Id("H1-C1-20240315", 2);
  ASSERT_EQ(Post(*s_, t_, "id=" + id + "&type=1").code, 200);
  // Accepted, looked up from slot 0, met the foreign order and sent again, before the first
  // minute's pause of the check.
  ASSERT_TRUE(Eventually([&] { return sim_->CallCount("/api/telop/pod") >= 2; }, kWait));
  EXPECT_EQ(sim_->CallCount("/api/telop/pod"), 2u);
  std::vector<std::string> slots, files;
  for (const torvsim::Call& c : sim_->Calls()) {
    if (c.path == "/api/telop/preget") slots.push_back(c.query.at("no").at(0));
    if (c.path == "/api/telop/pod") files.push_back(c.query.at("file").at(0));
  }
  EXPECT_EQ(slots, (std::vector<std::string>{"0"}));
  EXPECT_EQ(files, (std::vector<std::string>{"M2", "M2"}));
  auto q = Queue(*s_, id);
  EXPECT_EQ(q->Int("status"), 2);
  EXPECT_EQ(q->Int("order_issued"), 0);  // recorded only after the three attempts
}

// A retried order is sent again: the retry leaves it at status 1, which the dispatcher takes.
TEST_F(Flow, RetriedOrderIsSentAgain) {
  StartWith(200);
  const std::string id = Id("H1-C1-20240315", 3);
  s_->Db().Exec("INSERT INTO sync_resource (id, biotope, hd_meta_no, video_meta_no, zorid, hd_state) "
                "VALUES (?, 'H1-C1-20240315', 'M3', 'V3', 7001, 4)",
                {id});
  s_->Db().Exec("INSERT INTO sync_resource_queue (id, biotope, camera_no, meta_no, zorid, type, status, "
                "order_issued, demand_ts) VALUES (?, 'H1-C1-20240315', 'C1', 'M3', 7001, 1, 2, 4, 5)",
                {id});
  ASSERT_EQ(Post(*s_, t_, "id=" + id + "&type=1&cstate=2").message, "ok");
  ASSERT_TRUE(Eventually([&] { return sim_->CallCount("/api/telop/pod") >= 1; }, kWait));
  std::vector<std::string> files;
  for (const torvsim::Call& c : sim_->Calls())
    if (c.path == "/api/telop/pod") files.push_back(c.query.at("file").at(0));
  EXPECT_EQ(files, (std::vector<std::string>{"M3"}));
  ASSERT_TRUE(Eventually([&] {
    auto q = Queue(*s_, id);
    return q->Int("status") == 2 && Sync(*s_, id)->Int("hd_state") >= 2;
  }, kWait));
}

}  // namespace

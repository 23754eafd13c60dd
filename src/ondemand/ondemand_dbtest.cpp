// The on-demand workers against MariaDB and the upstream stand-in: dispatcher passes, the
// stored-order walk, the 48-hour time-out, the 8-hour order check and the progress texts.
// Time is a FakeClock; every pause goes to a FakeSleeper, so nothing waits.
#include <gtest/gtest.h>

#include <exception>
#include <thread>

#include "kelog/kelog.h"
#include "kelog/kelog_testing.h"
#include "ondemand/on_demand.h"
#include "ondemand/on_demand_check.h"
#include "ondemand/on_demand_process.h"
#include "ondemand/proc_token.h"
#include "sqlet/sqlet.h"
#include "support/log_capture.h"
#include "support/svcdb.h"
#include "sys/time.h"
#include "torv_sim/simulator.h"

namespace ondemand {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Sleeps = std::vector<milliseconds>;

// Parses in the zone SetUp pins, so every literal below is a Shanghai wall-clock time.
sys::TimePoint Local(const char* text) { return *sys::ParseLocalDateTime(text); }

// Each test gets a fresh "ondemand" database, a running simulator with a token already fetched
// from it, and a handler that captures every log record, debug records included.
class OnDemandDb : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    db_ = std::make_unique<svcdb::ServiceDb>("ondemand");
    torvsim::Options o;
    o.delay = milliseconds(-1);  // the camera never fetches by itself
    sim_ = std::make_unique<torvsim::Simulator>(o);
    sim_->Start();
    settings_.torv_host = sim_->Url();
    // checkOrder raises while there is no token, so the token is fetched before any test body
    // runs.
    FetchTorvToken(settings_);
    ASSERT_EQ(CurrentTorvToken(), sim_->LatestToken());
    capture_ = std::make_shared<kelog_testing::CaptureHandler>();
    kelog::Setup(capture_);
    kelog::Debug(true);
  }
  // Detaching the handler keeps records of later tests out of this capture.
  void TearDown() override {
    kelog::Debug(false);
    kelog::Setup(nullptr);
  }

  sqlet::Pool& Db() { return db_->Pool(); }

  void AddResource(const std::string& id, int64_t zorid, const std::string& hd, const std::string& video = "") {
    Db().Exec(
        "INSERT INTO resource (id, zorid, biotope, file_type, r_type_label, hd_meta_no, video_meta_no, place_date) "
        "VALUES (?, ?, 'H1-C1-20240315', 10, '标清图', ?, ?, '20240315')",
        {id, zorid, hd, video});
  }
  void AddSync(const std::string& id, int64_t zorid, const std::string& hd, const std::string& video, int hd_state,
               int video_state) {
    Db().Exec(
        "INSERT INTO sync_resource (id, biotope, hd_meta_no, video_meta_no, zorid, hd_state, video_state) "
        "VALUES (?, 'H1-C1-20240315', ?, ?, ?, ?, ?)",
        {id, hd, video, zorid, hd_state, video_state});
  }
  // Aggregate order matters: {id, zorid, meta, type, status, order_issued, demand_ts,
  // demand_times, created}. So {"a.JPG", 51, "MA", 1, 2, 1, t} is an hd order at status 2,
  // order_issued 1, checked at t. The defaults are a waiting hd order placed 2024-05-01 08:00.
  struct Queued {
    std::string id;
    int64_t zorid;
    std::string meta;
    int type = 1;
    int status = 0;
    int order_issued = 0;
    int64_t demand_ts = 0;
    int demand_times = 0;
    sys::TimePoint created = Local("2024-05-01 08:00:00");
  };
  void AddQueue(const Queued& q) {
    Db().Exec(
        "INSERT INTO sync_resource_queue (id, biotope, camera_no, meta_no, zorid, type, status, order_issued, "
        "demand_ts, demand_times, created) VALUES (?, 'H1-C1-20240315', 'C1', ?, ?, ?, ?, ?, ?, ?, ?)",
        {q.id, q.meta, q.zorid, q.type, q.status, q.order_issued, q.demand_ts, q.demand_times, q.created});
  }
  // A photo with its request and order, as the request API leaves them.
  void AddRequest(const Queued& q, int state = 1) {
    AddResource(q.id, q.zorid, q.meta);
    AddSync(q.id, q.zorid, q.meta, "", q.type == 1 ? state : 0, q.type == 2 ? state : 0);
    AddQueue(q);
  }
  sqlet::Record Queue(const std::string& id) { return *Db().QueryRow("SELECT * FROM sync_resource_queue WHERE id = ?", {id}); }
  sqlet::Record Sync(const std::string& id) { return *Db().QueryRow("SELECT * FROM sync_resource WHERE id = ?", {id}); }
  // Counts simulator calls to path whose first zorid parameter is zorid, so cases sharing the
  // simulator can be told apart.
  size_t CallsFor(const std::string& path, int64_t zorid) {
    size_t n = 0;
    for (const torvsim::Call& c : sim_->Calls()) {
      auto z = c.query.find("zorid");
      if (c.path == path && z != c.query.end() && z->second.at(0) == std::to_string(zorid)) ++n;
    }
    return n;
  }
  std::vector<kelog::LogItem> Logged(const std::string& needle) { return support::WithMessage(*capture_, needle); }
  static std::string Attr(const kelog::LogItem& item, const std::string& name) {
    auto it = item.Attr.find(name);
    if (it == item.Attr.end()) return "<none>";
    const std::string* s = std::get_if<std::string>(&it->second);
    return s ? *s : "<not text>";
  }

  // Declared before sleeper_ and env_, which take its address and reference in initialisation
  // order. The sleeper moves this clock, which is why times recorded after a pause are 60 s later.
  sys::FakeClock clock_{Local("2024-05-03 12:00:00")};
  sys::FakeSleeper sleeper_{&clock_};
  WorkerEnv env_{clock_, sleeper_};
  std::unique_ptr<svcdb::ServiceDb> db_;
  std::unique_ptr<torvsim::Simulator> sim_;
  std::shared_ptr<kelog_testing::CaptureHandler> capture_;
  OndemandSettings settings_;
};

// ---- dispatcher -------------------------------------------------------------------------

TEST_F(OnDemandDb, RefusedOrdersAreAllSentAndQueuedAgain) {
  // Code 500 refuses every order: all three are sent in created order (b 08:00:00, a :01, c :02),
  // none leaves status 0 or hd_state 1, and only the pass's 300 s pause follows.
  sim_->SetOrderCode(500);
  AddRequest({"a.JPG", 11, "MA", 1, 0, 0, 0, 0, Local("2024-05-01 08:00:01")});
  AddRequest({"b.JPG", 12, "MB", 1, 0, 0, 0, 0, Local("2024-05-01 08:00:00")});
  AddRequest({"c.JPG", 13, "MC", 1, 0, 0, 0, 0, Local("2024-05-01 08:00:02")});
  onDemandPass(settings_, env_);
  std::vector<std::string> sent;
  for (const auto& c : sim_->Calls())
    if (c.path == "/api/telop/pod") sent.push_back(c.query.at("file").at(0));
  EXPECT_EQ(sent, (std::vector<std::string>{"MB", "MA", "MC"}));  // oldest first
  for (const char* id : {"a.JPG", "b.JPG", "c.JPG"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Queue(id).Int("status"), 0);
    EXPECT_EQ(Sync(id).Int("hd_state"), 1);
  }
  EXPECT_EQ(sleeper_.Calls(), (Sleeps{seconds(300)}));
  auto refused = Logged("file[MA]点播失败, ");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Mesg, "file[MA]点播失败, code:500, mesg:station busy");
  EXPECT_EQ(Attr(refused[0], "basename"), "on_demand");
}

// The first accepted order ends the pass. The lookup's 60 s pause comes before demand_ts is
// recorded, so demand_ts is start+60 and the sleeps are 60 then 300.
TEST_F(OnDemandDb, OneAcceptedOrderPerPass) {
  AddRequest({"a.JPG", 11, "MA", 1, 0, 0, 0, 0, Local("2024-05-01 08:00:00")});
  AddRequest({"b.JPG", 12, "MB", 1, 0, 0, 0, 0, Local("2024-05-01 08:00:01")});
  sys::TimePoint start = clock_.Now();
  onDemandPass(settings_, env_);
  EXPECT_EQ(sim_->CallCount("/api/telop/pod"), 1u);
  sqlet::Record a = Queue("a.JPG");
  EXPECT_EQ(a.Int("status"), 2);
  EXPECT_EQ(Sync("a.JPG").Int("hd_state"), 2);
  // Found at slot 0 by the first lookup, recorded after that attempt's pause.
  EXPECT_EQ(a.Int("order_issued"), 1);
  EXPECT_EQ(a.Int("demand_ts"), std::chrono::duration_cast<seconds>((start + seconds(60)).time_since_epoch()).count());
  EXPECT_EQ(Queue("b.JPG").Int("status"), 0);
  EXPECT_EQ(Sync("b.JPG").Int("hd_state"), 1);
  EXPECT_EQ(sleeper_.Calls(), (Sleeps{seconds(60), seconds(300)}));
  EXPECT_EQ(Logged("点播寄存指令查寻：1").size(), 1u);
  // The next pass takes the second order.
  onDemandPass(settings_, env_);
  EXPECT_EQ(Queue("b.JPG").Int("status"), 2);
  // The token never reaches a log record.
  for (const auto& it : capture_->Items()) EXPECT_EQ(kelog_testing::Flushed(it).find(sim_->LatestToken()), std::string::npos);
}

// Both cases send the video order for queue meta "MV"; video_state moves to 2 only where the sync
// row's video_meta_no is also "MV".
TEST_F(OnDemandDb, VideoStateMovesOnlyWhenItsMetaNumberMatchesTheOrder) {
  struct Case {
    std::string id, sync_video;
    int64_t want_state;
  } cases[] = {
      {"same.JPG", "MV", 2},      // row existed when the video was asked: it carries the photo's number
      {"own.JPG", "VIDEO-9", 1},  // row created by the video request keeps the resource's own number
  };
  int64_t zorid = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    AddResource(c.id, ++zorid, "MV", "VIDEO-9");
    AddSync(c.id, zorid, "MV", c.sync_video, 0, 1);
    AddQueue({c.id, zorid, "MV", 2});
    onDemandPass(settings_, env_);
    EXPECT_EQ(CallsFor("/api/telop/vod", zorid), 1u);
    EXPECT_EQ(Queue(c.id).Int("status"), 2);
    EXPECT_EQ(Sync(c.id).Int("video_state"), c.want_state);
  }
}

// Status 1 (retried) is picked up like status 0.
TEST_F(OnDemandDb, RetriedAndInterruptedOrdersAreSentAgain) {
  AddRequest({"retried.JPG", 31, "MR", 1, 1});
  onDemandPass(settings_, env_);
  EXPECT_EQ(CallsFor("/api/telop/pod", 31), 1u);
  EXPECT_EQ(Queue("retried.JPG").Int("status"), 2);
  EXPECT_EQ(Sync("retried.JPG").Int("hd_state"), 2);
}

// With resource renamed, every pass throws: two passes give back-offs of 1 s and 2 s, and each
// failure is logged with basename and call stack. Once restored, one pass sends the order.
TEST_F(OnDemandDb, AFailedPassIsLoggedAndTheLoopBacksOff) {
  AddRequest({"a.JPG", 11, "MA"});
  Db().Exec("RENAME TABLE resource TO resource_away");
  RunOnDemand(settings_, env_, 2);
  EXPECT_EQ(sleeper_.Calls(), (Sleeps{seconds(1), seconds(2)}));
  auto failures = Logged("resource");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(Attr(failures[0], "basename"), "on_demand");
  EXPECT_NE(failures[0].Attr.find("callstack"), failures[0].Attr.end());
  Db().Exec("RENAME TABLE resource_away TO resource");
  RunOnDemand(settings_, env_, 1);
  EXPECT_EQ(Queue("a.JPG").Int("status"), 2);
}

// pauses counts the 60 s waits between slot lookups. An oper other than "pod"/"vod"
// (case-sensitive, so "POD" too) ends the walk as foreign; each case gets a fresh zorid and
// sleeper so seeds and pauses don't mix.
TEST_F(OnDemandDb, PregetWalksTheStationsOrders) {
  using Orders = std::vector<std::pair<std::string, std::string>>;  // file, oper in slot order
  struct Case {
    const char* name;
    Orders stored;
    int64_t type;
    int result;
    size_t pauses;
  } cases[] = {
    {"first slot", {{"M1", "pod"}}, 1, kPregetFound, 0},
    {"other file walks on", {{"OTHER", "pod"}, {"M1", "pod"}}, 1, kPregetFound, 1},
    {"other kind walks on", {{"M1", "vod"}, {"M1", "pod"}}, 1, kPregetFound, 1},
    {"video order", {{"M1", "pod"}, {"M1", "vod"}}, 2, kPregetFound, 1},
    {"nothing stored", {}, 1, kPregetNotFound, 0},
    {"end of the list", {{"OTHER", "pod"}, {"OTHER2", "vod"}}, 1, kPregetNotFound, 2},
    {"foreign oper", {{"X", "xyz"}, {"M1", "pod"}}, 1, kPregetForeign, 0},
    {"foreign oper later", {{"OTHER", "pod"}, {"M1", "POD"}}, 1, kPregetForeign, 1},
  };
  int64_t zorid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++zorid;
    for (const auto& [file, oper] : c.stored) sim_->Seed(zorid, file, oper);
    sys::FakeSleeper sleeper(&clock_);
    SyncQueue q;
    q.Id = "x.JPG";
    q.MetaNo = q.HdMetaNo = "M1";
    q.Type = c.type;
    q.Zorid = zorid;
    EXPECT_EQ(Preget(settings_, 0, CurrentTorvToken(), "on_demand", q, sleeper), c.result);
    EXPECT_EQ(sleeper.Calls(), Sleeps(c.pauses, seconds(60)));
  }
}

// A refused lookup is not found, while a simulator that no longer answers makes Preget throw.
TEST_F(OnDemandDb, PregetFailuresRaise) {
  SyncQueue q;
  q.HdMetaNo = "M1";
  q.Zorid = 1;
  // A refused lookup (here: an unknown token) reads as "not found"; no reply at all raises.
  EXPECT_EQ(Preget(settings_, 0, "not-a-token", "on_demand", q, sleeper_), kPregetNotFound);
  sim_->Stop();
  EXPECT_ANY_THROW(Preget(settings_, 0, CurrentTorvToken(), "on_demand", q, sleeper_));
}

// The foreign order sits in slot 0 for good, so each of the three lookups finds it and resends.
// order_issued stays 0, and demand_ts is the clock after the three 60 s pauses.
TEST_F(OnDemandDb, ForeignOrderAtTheStationMakesTheCheckSendAgain) {
  AddRequest({"a.JPG", 41, "MA", 1, 2});
  sim_->Seed(41, "X", "xyz");  // blocks slot 0 for good
  SyncQueue q;
  q.Id = "a.JPG";
  q.MetaNo = q.HdMetaNo = "MA";
  q.Type = 1;
  q.Zorid = 41;
  CheckOrderIssued(settings_, "on_demand", q, env_);
  EXPECT_EQ(CallsFor("/api/telop/pod", 41), 3u);  // once after each of the three lookups
  EXPECT_EQ(CallsFor("/api/telop/preget", 41), 3u);
  EXPECT_EQ(sleeper_.Calls(), Sleeps(3, seconds(60)));
  EXPECT_EQ(Queue("a.JPG").Int("order_issued"), 0);
  EXPECT_EQ(Queue("a.JPG").Int("demand_ts"), clock_.NowSec());
  EXPECT_EQ(Logged("点播寄存指令查寻：0").size(), 1u);
}

// ---- 48-hour time-out and 8-hour order check ----------------------------------------------

TEST_F(OnDemandDb, StalledRequestsFailAfter48Hours) {
  // Boundaries: 47 h stays, exactly 48 h fails, and only state 2 moves, each column on its own.
  // Queued (1) and received (3) stay however old.
  struct Case {
    std::string id;
    int hd, video;
    std::chrono::seconds age;
    int64_t want_hd, want_video;
  } cases[] = {
      {"47h.JPG", 2, 0, hours(47), 2, 0},
      {"48h.JPG", 2, 0, hours(48), 4, 0},
      {"queued.JPG", 1, 1, hours(400), 1, 1},
      {"video.JPG", 3, 2, hours(49), 3, 4},
      {"both.JPG", 2, 2, hours(48) + seconds(1), 4, 4},
      {"recent.JPG", 2, 2, hours(1), 2, 2},
  };
  for (const Case& c : cases) {
    AddSync(c.id, 1, "M", "V", c.hd, c.video);
    Db().Exec("UPDATE sync_resource SET updated = ? WHERE id = ?", {clock_.Now() - c.age, c.id});
  }
  checkOnDemandTimeout(env_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Sync(c.id).Int("hd_state"), c.want_hd);
    EXPECT_EQ(Sync(c.id).Int("video_state"), c.want_video);
  }
  // The first pass after the 48 hours are full.
  clock_.Advance(hours(1));
  checkOnDemandTimeout(env_);
  EXPECT_EQ(Sync("47h.JPG").Int("hd_state"), 4);
  EXPECT_EQ(Sync("recent.JPG").Int("hd_state"), 2);
}

// A file that arrives while the time-out pass runs keeps its state 3: another connection holds
// the row's lock with the arrival uncommitted until the pass is waiting on it, then commits.
TEST_F(OnDemandDb, FileArrivingDuringTheTimeOutKeepsItsState) {
  AddSync("arrives.JPG", 1, "M", "V", 2, 2);
  Db().Exec("UPDATE sync_resource SET updated = ? WHERE id = ?", {clock_.Now() - hours(49), std::string("arrives.JPG")});
  std::exception_ptr pass_error;
  std::thread pass;
  sqlet::Begin(Db(), [&](sqlet::Tx& tx) {
    tx.Exec("UPDATE sync_resource SET hd_state = 3 WHERE id = 'arrives.JPG'");
    pass = std::thread([&] {
      try {
        checkOnDemandTimeout(env_);
      } catch (...) {
        pass_error = std::current_exception();
      }
    });
    // Synchronisation, not timing: wait until the pass's UPDATE waits for the row lock.
    bool waiting = false;
    // Polls for up to 2000×5 ms for another connection running an UPDATE on sync_resource; leaving
    // the Begin lambda commits and lets the pass's UPDATE go on.
    for (int i = 0; i < 2000 && !waiting; ++i) {
      auto r = Db().QueryRow(
          "SELECT COUNT(*) AS n FROM information_schema.processlist WHERE db = DATABASE() AND info LIKE "
          "'UPDATE%sync_resource%' AND id <> CONNECTION_ID()");
      waiting = r && r->Int("n") > 0;
      if (!waiting) std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_TRUE(waiting);
  });
  pass.join();
  // An exception escaping a std::thread would terminate the test binary, so it is carried out and
  // rethrown here.
  if (pass_error) std::rethrow_exception(pass_error);
  EXPECT_EQ(Sync("arrives.JPG").Int("hd_state"), 3);
}

// 8h.JPG is due at exactly 28800 s, 7h59 is not. third (demand_times 2) records 4. gone finds
// nothing and changes nothing. unconfirmed (order_issued 0), received (state 3) and checked
// (demand_times 3) are skipped. foreign meets "xyz" first and records 2. Every hit is in slot 0,
// so nothing sleeps.
TEST_F(OnDemandDb, ConfirmedOrdersAreCheckedAgainAfter8Hours) {
  const int64_t now = clock_.NowSec();
  struct Case {
    std::string id;
    int64_t zorid;
    int order_issued;
    int64_t age;  // seconds since demand_ts
    int demand_times;
    int state;          // resource state of the order's kind
    const char* stored;  // oper of the order the station lists (null: none; "xyz": a foreign one first)
    size_t lookups;
    int64_t want_issued;
    bool recorded;  // demand_ts and demand_times rewritten
  } cases[] = {
      {"7h59.JPG", 201, 1, 8 * 3600 - 60, 0, 2, "pod", 0, 1, false},
      {"8h.JPG", 202, 1, 8 * 3600, 0, 2, "pod", 1, 2, true},
      {"third.JPG", 203, 1, 9 * 3600, 2, 2, "pod", 1, 4, true},
      {"gone.JPG", 204, 1, 9 * 3600, 0, 2, nullptr, 1, 1, false},
      {"unconfirmed.JPG", 205, 0, 9 * 3600, 0, 2, "pod", 0, 0, false},
      {"received.JPG", 206, 1, 9 * 3600, 0, 3, "pod", 0, 1, false},
      {"foreign.JPG", 207, 1, 9 * 3600, 1, 2, "xyz", 1, 2, true},
      {"checked.JPG", 208, 1, 9 * 3600, 3, 2, "pod", 0, 1, false},
  };
  // The queue meta is "M"+id, so each seeded "pod" order matches its own request.
  for (const Case& c : cases) {
    AddRequest({c.id, c.zorid, "M" + c.id, 1, 2, c.order_issued, now - c.age, c.demand_times}, c.state);
    if (c.stored && std::string(c.stored) == "xyz") sim_->Seed(c.zorid, "X", "xyz");
    if (c.stored) sim_->Seed(c.zorid, "M" + c.id, "pod");
  }
  checkOrder(settings_, env_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    sqlet::Record q = Queue(c.id);
    EXPECT_EQ(CallsFor("/api/telop/preget", c.zorid), c.lookups);
    EXPECT_EQ(q.Int("order_issued"), c.want_issued);
    EXPECT_EQ(q.Int("demand_ts"), c.recorded ? now : now - c.age);
    EXPECT_EQ(q.Int("demand_times"), c.recorded ? 0 : c.demand_times);
  }
  EXPECT_TRUE(sleeper_.Calls().empty());
  // An hour later: the recorded ones have left order_issued 1; the lost one is looked up again.
  clock_.Advance(hours(1));
  checkOrder(settings_, env_);
  EXPECT_EQ(CallsFor("/api/telop/preget", 202), 1u);
  EXPECT_EQ(CallsFor("/api/telop/preget", 204), 2u);
  EXPECT_EQ(CallsFor("/api/telop/preget", 201), 1u);  // its 8 hours are full now
}

// One cycle runs the time-out (old.JPG to 4) and the order check (a.JPG found, 2), then the single
// 3600 s pause.
TEST_F(OnDemandDb, CheckCycleRunsBothChecksThenSleepsAnHour) {
  AddRequest({"a.JPG", 51, "MA", 1, 2, 1, clock_.NowSec() - 9 * 3600}, 2);
  sim_->Seed(51, "MA", "pod");
  AddSync("old.JPG", 52, "M", "V", 2, 0);
  Db().Exec("UPDATE sync_resource SET updated = ? WHERE id = 'old.JPG'", {clock_.Now() - hours(50)});
  RunOnDemandCheck(settings_, env_, 1);
  EXPECT_EQ(Sync("old.JPG").Int("hd_state"), 4);
  EXPECT_EQ(Queue("a.JPG").Int("order_issued"), 2);
  EXPECT_EQ(sleeper_.Calls(), (Sleeps{seconds(3600)}));
}

// Without the queue table only the order check throws; the time-out still fails old.JPG. Two
// failing cycles back off 1 s and 2 s, with one record each under "on_demand_check_order".
TEST_F(OnDemandDb, AFailedCheckStillLetsTheOtherRunAndTheCycleBacksOff) {
  AddRequest({"a.JPG", 51, "MA", 1, 2, 1, clock_.NowSec() - 9 * 3600}, 2);
  sim_->Seed(51, "MA", "pod");
  AddSync("old.JPG", 52, "M", "V", 2, 0);
  Db().Exec("UPDATE sync_resource SET updated = ? WHERE id = 'old.JPG'", {clock_.Now() - hours(50)});
  Db().Exec("RENAME TABLE sync_resource_queue TO sync_resource_queue_away");
  RunOnDemandCheck(settings_, env_, 2);
  EXPECT_EQ(Sync("old.JPG").Int("hd_state"), 4);  // the time-out ran although the order check failed
  EXPECT_EQ(sleeper_.Calls(), (Sleeps{seconds(1), seconds(2)}));
  auto failures = Logged("sync_resource_queue");
  ASSERT_EQ(failures.size(), 2u);  // once per failed cycle
  EXPECT_EQ(Attr(failures[0], "basename"), "on_demand_check_order");
  Db().Exec("RENAME TABLE sync_resource_queue_away TO sync_resource_queue");
  RunOnDemandCheck(settings_, env_, 1);
  EXPECT_EQ(Queue("a.JPG").Int("order_issued"), 2);
  EXPECT_EQ(sleeper_.Calls(), (Sleeps{seconds(1), seconds(2), seconds(3600)}));
}

// ---- progress texts ---------------------------------------------------------------------

TEST_F(OnDemandDb, ProgressTextsOfEveryState) {
  // At 18:00 the waiting rows ahead of q1 (15:00), q2 (16:00), v1 (16:30) and q3 (17:00, status 1)
  // number 0, 1, 2 and 3: both kinds count, rows at status 2 don't. f2 counts from created 08:00:
  // 64800 s elapsed gives the next midnight.
  clock_.Set(Local("2024-05-01 18:00:00"));
  Db().Exec("INSERT INTO device (zorid, props, updated) VALUES (61, '{\"uploadChannel\":\"nb\"}', 0), "
            "(62, '{\"uploadChannel\":\"4g\"}', 0), (63, '[1]', 0), (64, '{\"uploadChannel\":7}', 0)");
  struct Case {
    Queued q;
    int state;
    std::string want;
  } cases[] = {
      {{"q1.JPG", 1, "M1", 1, 0, 0, 0, 0, Local("2024-05-01 15:00:00")}, 1, "(您前面还有0个等待点播,预计明天触发)"},
      {{"q2.JPG", 1, "M2", 1, 0, 0, 0, 0, Local("2024-05-01 16:00:00")}, 1, "(您前面还有1个等待点播,预计1天后触发)"},
      {{"q3.JPG", 1, "M3", 1, 1, 0, 0, 0, Local("2024-05-01 17:00:00")}, 1, "(您前面还有3个等待点播,预计3天后触发)"},
      {{"v1.JPG", 1, "M4", 2, 0, 0, 0, 0, Local("2024-05-01 16:30:00")}, 1, "(您前面还有2个等待点播,预计2天后触发)"},
      {{"f1.JPG", 1, "M5", 1, 2, 1}, 2, "(点播指令已经下发，等待相机获取指令)"},
      {{"f2.JPG", 1, "M6", 1, 2, 2}, 2, "(第一次回传失败,正在尝试第二次回传,预计2024-05-02 00点前回传成功)"},
      {{"f3.JPG", 1, "M7", 1, 2, 0}, 2, ""},
      {{"x1.JPG", 61, "M8", 1, 2, 1}, 4, "(当前相机信号弱,传输失败,建议重新部署相机)"},
      {{"x2.JPG", 62, "M9", 1, 2, 1}, 4, "(基站繁忙,传输失败,请重新点播)"},
      {{"x3.JPG", 63, "M10", 1, 2, 1}, 4, "(基站繁忙,传输失败,请重新点播)"},  // props not an object: logged
      {{"x4.JPG", 64, "M11", 2, 2, 1}, 4, "(基站繁忙,传输失败,请重新点播)"},  // uploadChannel not a text: logged
      {{"x5.JPG", 65, "M12", 1, 2, 1}, 4, "(基站繁忙,传输失败,请重新点播)"},  // no device row
      {{"d1.JPG", 1, "M13", 1, 2, 2}, 3, ""},
      {{"c1.JPG", 1, "M14", 1, 2, 1}, 5, ""},
  };
  // 'stale' proves every msg is rewritten, with an empty text where no text applies.
  for (const Case& c : cases) {
    AddRequest(c.q, c.state);
    Db().Exec("UPDATE sync_resource_queue SET msg = 'stale', updated = ? WHERE id = ?",
              {Local("2024-05-01 10:00:00"), c.q.id});
  }
  AddSync("alone.JPG", 1, "M99", "", 1, 0);  // no queue row: nothing to write, nothing fails
  onDemandProcessPass(env_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q.id);
    EXPECT_EQ(Queue(c.q.id).Str("msg"), c.want);
  }
  // The two composing failures went to the default log file with their call stacks.
  size_t failures = 0;
  for (const auto& it : capture_->Items()) {
    if (it.Attr.count("callstack")) {
      ++failures;
      EXPECT_EQ(Attr(it, "basename"), "<none>");
    }
  }
  EXPECT_EQ(failures, 2u);
}

// The return slot of a fetched order counts from the check that recorded the fetch (or, without
// one, from the order), so it stays right across midnight although every rewrite of the text
// moves the row's `updated`.
TEST_F(OnDemandDb, ReturnSlotAcrossMidnight) {
  auto retry = [](const char* slot) {
    return "(第一次回传失败,正在尝试第二次回传,预计" + std::string(slot) + "点前回传成功)";
  };
  const std::string eight = "(相机指令获取成功,等待相机回传,预计8小时内回传成功)";
  struct Step {
    const char* now;
    std::string want;
  };
  struct Case {
    const char* id;
    const char* created;
    const char* checked;  // when the check recorded the fetch; nullptr: demand_ts 0
    std::vector<Step> steps;
  } cases[] = {
      {"checked.JPG", "2024-05-01 10:00:00", "2024-05-01 18:05:00",
       {{"2024-05-01 18:06:00", retry("2024-05-02 00")},
        {"2024-05-01 23:59:00", retry("2024-05-02 00")},
        {"2024-05-02 00:01:00", retry("2024-05-02 08")},
        {"2024-05-02 07:59:00", retry("2024-05-02 08")},
        {"2024-05-02 08:00:00", retry("2024-05-02 16")},
        {"2024-05-03 09:00:00", retry("2024-05-02 16")}}},
      {"early.JPG", "2024-04-28 10:00:00", "2024-05-01 02:00:00",  // ordered days before the fetch
       {{"2024-05-01 15:59:00", eight},
        {"2024-05-01 16:00:00", retry("2024-05-02 00")},
        {"2024-05-02 00:00:00", retry("2024-05-02 08")}}},
      {"unchecked.JPG", "2024-05-01 10:00:00", nullptr,
       {{"2024-05-01 12:00:00", eight},
        {"2024-05-02 00:01:00", retry("2024-05-02 08")},
        {"2024-05-02 08:01:00", retry("2024-05-02 16")}}},
  };
  // Each step runs a pass that rewrites msg (and updated), yet the slot stays put: checked.JPG
  // counts from 18:05, early.JPG from its check on 05-01 and not its 04-28 order, unchecked.JPG
  // from created.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Queued q{c.id, 1, std::string("M-") + c.id, 1, 2, 2};
    q.created = Local(c.created);
    q.demand_ts = c.checked ? std::chrono::duration_cast<seconds>(Local(c.checked).time_since_epoch()).count() : 0;
    AddRequest(q, 2);
    for (const Step& st : c.steps) {
      SCOPED_TRACE(st.now);
      clock_.Set(Local(st.now));
      onDemandProcessPass(env_);
      EXPECT_EQ(Queue(c.id).Str("msg"), st.want);
    }
    // Emptied between cases, as the fixture is set up once per test.
    Db().Exec("DELETE FROM sync_resource_queue");
    Db().Exec("DELETE FROM sync_resource");
    Db().Exec("DELETE FROM resource");
  }
}

// Three failing passes back off 1, 2 and 4 s and never run the next pass at once; once the table
// is back, two good passes pause 60 s each.
TEST_F(OnDemandDb, ProgressLoopBacksOffAfterAFailedPass) {
  Db().Exec("RENAME TABLE sync_resource TO sync_resource_away");
  RunOnDemandProcess(env_, 3);
  EXPECT_EQ(sleeper_.Calls(), (Sleeps{seconds(1), seconds(2), seconds(4)}));  // never the next pass at once
  auto failures = Logged("sync_resource");
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(Attr(failures[0], "basename"), "on_demand_process");
  Db().Exec("RENAME TABLE sync_resource_away TO sync_resource");
  RunOnDemandProcess(env_, 2);
  EXPECT_EQ(sleeper_.Calls(), (Sleeps{seconds(1), seconds(2), seconds(4), seconds(60), seconds(60)}));
}

}  // namespace
}  // namespace ondemand

/*
 * Tests the operator-facing health code with fake clocks and sleepers. It covers WorkerOnTime's
 * lateness rule, both case by case and as stamped by a real WorkerLoop driven one Step at a time.
 * It checks HealthMonitor's caching and its rule of one prober at a time while a probe is blocked.
 * It also checks the JSON of BuildHealthReply and the text exposition of MetricsText, parsed back
 * into samples. The last test reads figures of the running test process itself.
 */
#include "service/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "http/metrics.h"
#include "kelog/kelog.h"
#include "ruta/json.h"
#include "service/ops.h"
#include "sqlet/pool.h"

namespace service {
namespace {

using std::chrono::seconds;

// The same two minutes as kWorkerMargin, written out so that the boundary cases below read as
// plain sums.
constexpr int64_t kMargin = 120000;

// Traced for "first pass never ended well": with no good pass, the age runs from started 1000 with
// no pause, and 121001 - 1000 = 120001 exceeds the 120000 margin. A now before the last good pass
// gives a negative age, which counts as on time.
TEST(WorkerOnTime, PauseOfTheLastGoodPassPlusMargin) {
  struct Case {
    const char* name;
    int64_t started, last_good, good_pause, now;
    bool want;
  } cases[] = {
      {"not begun", 0, 0, 0, 10'000'000, true},
      {"first pass still running, within the margin", 1000, 0, 0, 1000 + kMargin, true},
      {"first pass never ended well", 1000, 0, 0, 1001 + kMargin, false},
      {"good pass, next due after a minute", 1000, 5000, 60000, 5000 + 60000 + kMargin, true},
      {"good pass, late past pause and margin", 1000, 5000, 60000, 5001 + 60000 + kMargin, false},
      {"a long pause counts in full", 1000, 5000, 48 * 3600 * 1000LL, 5000 + 47 * 3600 * 1000LL, true},
      {"clock stepped back", 1000, 5000, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::WorkerStats st;
    st.started_ms = c.started;
    st.last_good_ms = c.last_good;
    st.good_pause_ms = c.good_pause;
    EXPECT_EQ(WorkerOnTime(st, c.now), c.want);
  }
}

TEST(WorkerOnTime, LoopStampsStartAndGoodPause) {
  sys::FakeClock clock;
  sys::FakeSleeper sleeper{&clock};
  int step = 0;
  // The pass moves the fake clock itself, so the stamps show that started_ms is taken before the
  // pass and last_good_ms after it.
  common::WorkerLoop loop({.name = "w"}, [&] {
    clock.Advance(seconds(2));  // the pass takes 2 s
    return ++step == 1 ? common::PassResult::Good(seconds(30), 4) : common::PassResult::Failed(1);
  }, clock, sleeper);
  const int64_t t0 = clock.NowMs();
  loop.Step();
  EXPECT_EQ(loop.Stats().started_ms.load(), t0);
  EXPECT_EQ(loop.Stats().last_good_ms.load(), t0 + 2000);
  EXPECT_EQ(loop.Stats().good_pause_ms.load(), 30000);
  EXPECT_EQ(loop.Stats().items.load(), 4);
  // Failures neither move the start nor the good pass; items they report still count.
  for (int i = 0; i < 3; ++i) loop.Step();
  EXPECT_EQ(loop.Stats().started_ms.load(), t0);
  EXPECT_EQ(loop.Stats().last_good_ms.load(), t0 + 2000);
  EXPECT_EQ(loop.Stats().items.load(), 7);
  // The boundary is inclusive: 2000 + 30000 + 120000 ms after t0 is exactly pause plus margin past
  // the good pass, and one millisecond more is late.
  EXPECT_TRUE(WorkerOnTime(loop.Stats(), t0 + 2000 + 30000 + kMargin));
  EXPECT_FALSE(WorkerOnTime(loop.Stats(), t0 + 2001 + 30000 + kMargin));
}

TEST(WorkerOnTime, StandbyIsOnTimeAndResumingRestartsTheClock) {
  sys::FakeClock clock;
  sys::FakeSleeper sleeper{&clock};
  bool held = true;
  int passes = 0;
  std::vector<bool> on_time_in_pass;  // asked from inside each pass, 100 s into it
  // Set after construction, because the pass lambda reaches the loop's own stats through it, and
  // only from the second pass on.
  const common::WorkerLoop* self = nullptr;
  common::WorkerLoop loop({.name = "w", .gate = [&] { return held; }}, [&] {
    if (++passes > 1) {
      clock.Advance(seconds(100));
      on_time_in_pass.push_back(WorkerOnTime(self->Stats(), clock.NowMs()));
      clock.Advance(seconds(100));
      on_time_in_pass.push_back(WorkerOnTime(self->Stats(), clock.NowMs()));
    }
    return common::PassResult::Good(seconds(30));
  }, clock, sleeper);
  self = &loop;
  loop.Step();
  // Another instance runs the group for an hour: never late, however old the last pass.
  held = false;
  clock.Advance(seconds(10));
  loop.Step();
  clock.Advance(std::chrono::hours(1));
  EXPECT_TRUE(WorkerOnTime(loop.Stats(), clock.NowMs()));
  // Back to holding the lease: the first pass since is timed from the return (on time 100 s
  // in, late 200 s in), not from the good pass an hour ago.
  held = true;
  loop.Step();
  // Inside the resumed pass the good pass is older than resumed_ms, so the age counts from the
  // return with no pause: 100000 ms is within 120000, while 200000 ms is not.
  EXPECT_EQ(on_time_in_pass, (std::vector<bool>{true, false}));
  EXPECT_TRUE(WorkerOnTime(loop.Stats(), clock.NowMs()));  // that pass ended well
}

// A result is fresh while now - at_ms < ttl. At 4999 ms the cached result still serves; at exactly
// 5000 ms the second probe runs, and its odd/even flip shows false.
TEST(HealthMonitor, ProbesAgainOnlyAfterTheTtl) {
  sys::FakeClock clock;
  int probes = 0;
  HealthMonitor m([&] {
    ++probes;
    ProbeResult r;
    r.db_ok = probes % 2 == 1;
    return r;
  }, clock, seconds(5));
  EXPECT_TRUE(m.Current().db_ok);
  clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_TRUE(m.Current().db_ok);
  EXPECT_EQ(probes, 1);
  clock.Advance(std::chrono::milliseconds(1));
  ProbeResult second = m.Current();
  EXPECT_FALSE(second.db_ok);
  EXPECT_EQ(second.at_ms, clock.NowMs());
  EXPECT_EQ(probes, 2);
}

// A probe stuck on a dead database holds up no one but its own caller: the others get the
// previous result at once.
TEST(HealthMonitor, OthersGetThePreviousResultWhileOneProbes) {
  sys::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  std::atomic<int> probes{0};
  // The first probe answers at once. The second blocks on the condition variable until the test
  // sets release, behaving like a database that stopped answering.
  HealthMonitor m([&] {
    if (++probes == 1) {
      ProbeResult r;
      r.db_ok = true;
      return r;
    }
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return ProbeResult{};  // db down
  }, clock, seconds(5));
  ASSERT_TRUE(m.Current().db_ok);
  // Six seconds puts the cached result past its 5 s ttl, so the next caller probes.
  clock.Advance(seconds(6));
  auto slow = std::async(std::launch::async, [&] { return m.Current(); });
  {
    std::unique_lock lock(mu);
    // Waiting for entered makes sure the async caller holds probe_mu_ before the other calls ask.
    cv.wait(lock, [&] { return entered; });
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(m.Current().db_ok);  // did not wait: it would deadlock
  EXPECT_EQ(probes.load(), 2);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_FALSE(slow.get().db_ok);
  // The result stored by the slow caller is fresh at the unmoved clock, so this call returns it
  // without a third probe.
  EXPECT_FALSE(m.Current().db_ok);
  EXPECT_EQ(probes.load(), 2);
}

class HealthReplyTest : public ::testing::Test {
 protected:
  void SetUp() override { kelog::Setup(nullptr); }
  // Good loops ask for a 10 s pause and report 2 items; the others fail.
  std::unique_ptr<common::WorkerLoop> Loop(const std::string& name, bool good) {
    return std::make_unique<common::WorkerLoop>(common::WorkerOptions{.name = name},
                                        [good] { return good ? common::PassResult::Good(seconds(10), 2) : common::PassResult::Failed(); },
                                        clock_, sleeper_);
  }
  sys::FakeClock clock_;
  sys::FakeSleeper sleeper_{&clock_};
};

TEST_F(HealthReplyTest, StandbyWorkerIsShownAndNotFailing) {
  // It ran a good pass, then another instance took its group over long ago.
  bool held = true;
  common::WorkerLoop standby({.name = "openapi_sender", .gate = [&] { return held; }},
                             [] { return common::PassResult::Good(seconds(10)); }, clock_, sleeper_);
  standby.Step();
  held = false;
  standby.Step();
  ProbeResult up;
  up.db_ok = true;
  // Ten margins later (1,200,000 ms) a loop that is not on standby would be late; standby keeps it
  // ok and the status at 200.
  HealthReply r = BuildHealthReply(up, {&standby}, clock_.NowMs() + 10 * kMargin, "v");
  EXPECT_EQ(r.status, 200);
  boost::json::value v = boost::json::parse(r.body);
  const auto& w = v.at("workers").at("openapi_sender").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : w) keys.emplace_back(kv.key());
  // The key order is the order in which BuildHealthReply inserts them, which boost::json::object
  // keeps.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "last_pass_s", "failures", "standby"}));
  EXPECT_TRUE(w.at("ok").as_bool());
  EXPECT_TRUE(w.at("standby").as_bool());
}

TEST_F(HealthReplyTest, StatusNamesEveryFailingPart) {
  auto meta = Loop("startMetaFile", true);
  auto sender = Loop("openapi_sender", false);
  meta->Step();
  sender->Step();
  // Two failed passes give failures 2 and no good pass, so its age runs from its start.
  sender->Step();
  std::vector<const common::WorkerLoop*> workers = {meta.get(), sender.get()};

  ProbeResult up;
  up.db_ok = true;
  // The aggregate follows the order of QueueCounts: meta_files 3, sensor_files 0, openapi_pending
  // 7, downloads_pending 1, ondemand_open 2. The down probe keeps only the directory count.
  up.queues = {3, 0, 7, 1, 2};
  ProbeResult down;
  down.queues.meta_files = 3;

  // Traced: at kMargin + 1 the sender, timed from its start, is past the margin, while
  // startMetaFile still has its 10 s pause. At kMargin + 10001 that pause is spent too. "failing"
  // lists db first, then the workers sorted by name.
  struct Case {
    const char* name;
    const ProbeResult& probe;
    int64_t later_ms;
    int status;
    std::string failing;
  } cases[] = {
      {"all well", up, 1000, 200, "[]"},
      {"database down", down, 1000, 503, "[\"db\"]"},
      {"a worker without a good pass past the margin", up, kMargin + 1, 503, "[\"worker:openapi_sender\"]"},
      {"both", down, kMargin + 10001, 503, "[\"db\",\"worker:openapi_sender\",\"worker:startMetaFile\"]"},
  };
  const int64_t now = clock_.NowMs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthReply r = BuildHealthReply(c.probe, workers, now + c.later_ms, "V9.abc/main");
    EXPECT_EQ(r.status, c.status);
    boost::json::value v = boost::json::parse(r.body);
    const auto& o = v.as_object();
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "failing", "db", "workers", "queues", "version"}));
    EXPECT_EQ(o.at("status").as_string(), c.status == 200 ? "ok" : "degraded");
    EXPECT_EQ(ruta::WriteJson(o.at("failing")), c.failing);
    EXPECT_EQ(o.at("db").as_string(), c.probe.db_ok ? "ok" : "down");
    EXPECT_EQ(o.at("version").as_string(), "V9.abc/main");
    const auto& w = o.at("workers").as_object();
    EXPECT_EQ(w.begin()->key(), "openapi_sender");  // keys in byte order
    EXPECT_EQ(w.at("openapi_sender").at("failures").as_int64(), 2);
    EXPECT_EQ(w.at("startMetaFile").at("failures").as_int64(), 0);
    // last_pass_s is whole seconds by integer division, so 120001 ms gives 120.
    EXPECT_EQ(w.at("startMetaFile").at("last_pass_s").as_int64(), c.later_ms / 1000);
    EXPECT_FALSE(w.at("startMetaFile").at("standby").as_bool());
    const auto& q = o.at("queues").as_object();
    EXPECT_EQ(q.at("meta_files").as_int64(), 3);
    if (c.probe.db_ok) {
      EXPECT_EQ(q.at("openapi_pending").as_int64(), 7);
    } else {
      EXPECT_TRUE(q.at("openapi_pending").is_null());
      EXPECT_TRUE(q.at("sensor_files").is_null());
    }
    EXPECT_EQ(r.body.back(), '\n');
  }
}

// Samples of a text exposition, "name{labels}" -> value; also checks that every sample
// follows a TYPE line of its family and that no family is announced twice.
std::map<std::string, double> ParseExposition(const std::string& text) {
  // Only the first token after "# TYPE " becomes the family, and other comment lines are skipped.
  // A sample's series is the text before its last space and its value the text after. The series
  // need only start with the family, so the _bucket samples of a histogram pass.
  std::map<std::string, double> out;
  std::set<std::string> families;
  std::string family;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(families.insert(family).second) << "family twice: " << family;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::string series = line.substr(0, line.rfind(' '));
    EXPECT_EQ(series.rfind(family, 0), 0u) << line << " outside its family " << family;
    out[series] = std::stod(line.substr(line.rfind(' ') + 1));
  }
  return out;
}

TEST_F(HealthReplyTest, MetricsTextCarriesEveryFamily) {
  auto meta = Loop("startMetaFile", true);
  meta->Step();
  std::vector<const common::WorkerLoop*> workers = {meta.get()};
  http::HttpMetrics http;
  // One 200 answer taking 3 ms is counted under code class "2xx" and in the 0.005 s bucket.
  http::HttpMetrics::Record(*http.ForPattern("/api/login"), 200, std::chrono::milliseconds(3));
  ProbeResult probe;
  probe.db_ok = true;
  probe.queues = {3, std::nullopt, 7, 1, 2};
  // Field order, as the expected samples show: open 5, idle 2, max open 64, waits 9. For the
  // process: resident bytes, CPU seconds, open and maximum descriptors, start time.
  sqlet::PoolStats pool{5, 2, 64, 9};
  ProcessFigures proc{1 << 20, 1.25, 12, 1024, 1.7e9};
  // The quote in the version must come back escaped as \" inside the build_info label.
  const std::string text = MetricsText(http, probe, workers, &pool, proc, clock_.NowMs(), "V9.a\"b/main");
  auto got = ParseExposition(text);
  const std::map<std::string, double> want = {
      {"ranvel_http_requests_total{route=\"/api/login\",code=\"2xx\"}", 1},
      {"ranvel_http_request_duration_seconds_bucket{route=\"/api/login\",le=\"0.005\"}", 1},
      {"ranvel_http_requests_in_flight", 0},
      {"ranvel_db_pool_open_connections", 5},
      {"ranvel_db_pool_idle_connections", 2},
      {"ranvel_db_pool_max_open_connections", 64},
      {"ranvel_db_pool_waits_total", 9},
      {"ranvel_db_up", 1},
      {"ranvel_worker_passes_total{worker=\"startMetaFile\"}", 1},
      {"ranvel_worker_failures_total{worker=\"startMetaFile\"}", 0},
      {"ranvel_worker_items_total{worker=\"startMetaFile\"}", 2},
      {"ranvel_worker_last_pass_timestamp_seconds{worker=\"startMetaFile\"}", clock_.NowMs() / 1000.0},
      {"ranvel_worker_up{worker=\"startMetaFile\"}", 1},
      {"ranvel_queue_items{queue=\"meta_files\"}", 3},
      {"ranvel_queue_items{queue=\"openapi_pending\"}", 7},
      {"ranvel_queue_items{queue=\"downloads_pending\"}", 1},
      {"ranvel_queue_items{queue=\"ondemand_open\"}", 2},
      {"process_resident_memory_bytes", 1 << 20},
      {"process_cpu_seconds_total", 1.25},
      {"process_open_fds", 12},
      {"process_max_fds", 1024},
      {"process_start_time_seconds", 1.7e9},
      {"ranvel_build_info{version=\"V9.a\\\"b/main\"}", 1},
  };
  for (const auto& [series, v] : want) {
    ASSERT_TRUE(got.count(series)) << series << "\n" << text;
    EXPECT_DOUBLE_EQ(got[series], v) << series;
  }
  EXPECT_FALSE(got.count("ranvel_queue_items{queue=\"sensor_files\"}"));  // unknown: left out, not 0

  // Without a pool its figures are left out, the rest stays.
  auto without = ParseExposition(MetricsText(http, probe, workers, nullptr, proc, clock_.NowMs(), "V"));
  EXPECT_FALSE(without.count("ranvel_db_pool_open_connections"));
  EXPECT_TRUE(without.count("ranvel_db_up"));
}

TEST(ProcessFigures, ReadFromTheRunningProcess) {
  ProcessFigures f = ReadProcessFigures();
  EXPECT_GT(f.resident_bytes, 1 << 20);
  EXPECT_GT(f.open_fds, 2);  // stdin, stdout, stderr at least
  EXPECT_GE(f.max_fds, f.open_fds);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(f.start_time_seconds, now + 1);
  EXPECT_GT(f.start_time_seconds, now - 3600);  // this test binary started within the hour
  // CPU time grows with work.
  volatile double x = 0;
  const double before = f.cpu_seconds;
  for (int i = 0; i < 30'000'000; ++i) x = x + i * 0.5;
  EXPECT_GT(ReadProcessFigures().cpu_seconds, before);
}

}  // namespace
}  // namespace service

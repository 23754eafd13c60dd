#include "common/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kelog/kelog.h"
#include "kelog/kelog_testing.h"
#include "sqlet/errors.h"

namespace common {
namespace {

using std::chrono::seconds;

class WorkerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { kelog::Setup(capture_ = std::make_shared<kelog_testing::CaptureHandler>()); }
  void TearDown() override { kelog::Setup(nullptr); }

  std::shared_ptr<kelog_testing::CaptureHandler> capture_;
  sys::FakeClock clock_;
  sys::FakeSleeper sleeper_{&clock_};
};

// A scripted pass: 'g' good with a 5 s pause, 'z' good with no pause, 'f' reported failure,
// 'x' throws.
WorkerLoop::PassFn Script(const std::string& steps, size_t* at) {
  return [&steps, at]() -> PassResult {
    char c = steps.at((*at)++);
    if (c == 'g') return PassResult::Good(seconds(5));
    if (c == 'z') return PassResult::Good(Millis{0});
    if (c == 'f') return PassResult::Failed();
    throw std::runtime_error("database gone");
  };
}

TEST_F(WorkerLoopTest, PausesFollowThePassAndFailuresBackOff) {
  struct Case {
    std::string steps;
    std::vector<int64_t> pauses_ms;  // what Step returns after each pass
  };
  const Case cases[] = {
      {"ggg", {5000, 5000, 5000}},
      {"z", {0}},
      // Doubling from 1 s, capped at 60 s, whether the pass throws or reports its failure.
      {"ffxfffxff", {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}},
      // A good pass resets the back-off.
      {"ffgfzx", {1000, 2000, 5000, 1000, 0, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    size_t at = 0;
    WorkerLoop loop({.name = "t"}, Script(c.steps, &at), clock_, sleeper_);
    std::vector<int64_t> got;
    for (size_t i = 0; i < c.steps.size(); ++i) got.push_back(loop.Step().count());
    EXPECT_EQ(got, c.pauses_ms);
  }
}

TEST_F(WorkerLoopTest, RunSleepsEveryPauseAndNeverSpinsOnFailure) {
  const std::string steps = "xxzgx";
  size_t at = 0;
  WorkerLoop loop({.name = "t"}, Script(steps, &at), clock_, sleeper_);
  loop.Run(static_cast<int64_t>(steps.size()));
  // The zero pause of 'z' is not slept; every failure is.
  std::vector<Millis> want{Millis{1000}, Millis{2000}, Millis{5000}, Millis{1000}};
  EXPECT_EQ(sleeper_.Calls(), want);
}

TEST_F(WorkerLoopTest, StatsAndOneRecordPerFailedPass) {
  const std::string steps = "gxxfg";
  size_t at = 0;
  WorkerLoop loop({.name = "sensor_sever", .log_pairs = {"basename", "sensor"}}, Script(steps, &at), clock_,
                  sleeper_);
  loop.Step();  // g
  const int64_t good_at = clock_.NowMs();
  clock_.Advance(seconds(1));
  loop.Step();  // x
  EXPECT_EQ(loop.Stats().failure_streak.load(), 1);
  loop.Step();  // x
  loop.Step();  // f: reported by the pass, which logged it itself
  EXPECT_EQ(loop.Stats().failures.load(), 3);
  EXPECT_EQ(loop.Stats().failure_streak.load(), 3);
  EXPECT_EQ(loop.Stats().last_good_ms.load(), good_at);
  EXPECT_EQ(loop.Stats().last_pass_ms.load(), clock_.NowMs());

  // Only the two thrown failures are logged, once each, with the worker's pairs.
  auto items = capture_->Items();
  ASSERT_EQ(items.size(), 2u);
  for (const auto& it : items) {
    EXPECT_NE(it.Mesg.find("database gone"), std::string::npos) << it.Mesg;
    std::string attrs = kelog_testing::AttrBlock(it);
    EXPECT_NE(attrs.find("sensor_sever"), std::string::npos) << attrs;
    EXPECT_NE(attrs.find("basename"), std::string::npos) << attrs;
  }

  loop.Step();  // g
  EXPECT_EQ(loop.Stats().failure_streak.load(), 0);
  EXPECT_EQ(loop.Stats().passes.load(), 5);
}

// Failures the field expects (database down, a peer out of reach) are logged without a call
// stack; a fault of the program keeps the stack that says where it happened.
TEST_F(WorkerLoopTest, CallStackOnlyForFaultsOfTheProgram) {
  struct Case {
    const char* label;
    std::function<void()> raise;
    bool stack;
  } cases[] = {
      {"database refused (2003)", [] { throw sqlet::DriverError(2003, "HY000", "Can't connect to server"); }, false},
      {"connection lost (2013)", [] { throw sqlet::DriverError(2013, "HY000", "Lost connection"); }, false},
      {"expected failure", [] { throw kelog::Error("upstream unreachable", kelog::kExpected); }, false},
      {"table missing (1146)", [] { throw sqlet::DriverError(1146, "42S02", "Table 'x.y' doesn't exist"); }, true},
      {"assertion", [] { kelog::Assert(false, {"bad count %d", 3}); }, true},
      {"std exception", [] { (void)std::string().at(1); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t before = capture_->Items().size();
    WorkerLoop loop({.name = "t"}, [&]() -> PassResult { c.raise(); return PassResult::Good(Millis{0}); }, clock_,
                    sleeper_);
    EXPECT_EQ(loop.Step(), Millis{1000});
    auto items = capture_->Items();
    ASSERT_EQ(items.size(), before + 1);
    const std::string attrs = kelog_testing::AttrBlock(items.back());
    EXPECT_NE(attrs.find("  worker: t\n"), std::string::npos) << attrs;
    EXPECT_EQ(attrs.find("callstack:") != std::string::npos, c.stack) << attrs;
  }
}

TEST_F(WorkerLoopTest, RunWhileAsksBeforeEachPass) {
  int runs = 0;
  WorkerLoop loop({.name = "t"}, [&] { ++runs; return PassResult::Good(seconds(1)); }, clock_, sleeper_);
  int asked = 0;
  loop.RunWhile([&] { return ++asked <= 3; });
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(asked, 4);
}

TEST_F(WorkerLoopTest, ClosedGateRunsNoPassAndKeepsTheBackoff) {
  const std::string steps = "fxg";
  size_t at = 0;
  bool open = false;
  WorkerLoop loop({.name = "t", .gate = [&] { return open; }, .standby_pause = Millis{700}}, Script(steps, &at),
                  clock_, sleeper_);
  // Standby from the start: no pass, nothing counted, the loop idles its short pause.
  loop.Run(3);
  EXPECT_EQ(at, 0u);
  EXPECT_EQ(sleeper_.Calls(), (std::vector<Millis>{Millis{700}, Millis{700}, Millis{700}}));
  EXPECT_TRUE(loop.Stats().standby.load());
  EXPECT_EQ(loop.Stats().passes.load(), 0);
  EXPECT_EQ(loop.Stats().started_ms.load(), 0);

  open = true;
  clock_.Advance(seconds(10));
  const int64_t opened_at = clock_.NowMs();
  EXPECT_EQ(loop.Step().count(), 1000);  // f
  EXPECT_FALSE(loop.Stats().standby.load());
  EXPECT_EQ(loop.Stats().resumed_ms.load(), opened_at);
  EXPECT_EQ(loop.Stats().started_ms.load(), opened_at);

  // Closed between two failures: standby is neither a failure nor a good pass, so the
  // back-off goes on where it was once the gate opens again.
  open = false;
  EXPECT_EQ(loop.Step().count(), 700);
  EXPECT_EQ(loop.Stats().failures.load(), 1);
  EXPECT_EQ(loop.Stats().failure_streak.load(), 1);
  EXPECT_EQ(at, 1u);
  open = true;
  EXPECT_EQ(loop.Step().count(), 2000);  // x
  EXPECT_EQ(loop.Step().count(), 5000);  // g
  EXPECT_EQ(loop.Stats().passes.load(), 3);
  EXPECT_TRUE(capture_->Items().size() == 1u);  // the thrown failure only; standby logs nothing
}

TEST(StartWorker, GatesEachLoopByItsGroup) {
  std::mutex mu;
  std::vector<std::string> asked;
  SetGateSource([&](const std::string& group) -> std::function<bool()> {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(group);
    return [] { return false; };  // another instance holds every lease
  });
  std::atomic<int> gated_passes{0}, own_passes{0};
  auto loop = [](const char* name, std::atomic<int>* passes) {
    // Real sleeps of an hour: each thread takes its first step and then waits out the test.
    return std::make_unique<WorkerLoop>(WorkerOptions{.name = name, .standby_pause = std::chrono::hours(1)},
                                        [passes] {
                                          ++*passes;
                                          return PassResult::Good(std::chrono::hours(1));
                                        },
                                        sys::RealClock(), sys::RealSleeper());
  };
  auto gated = loop("gated", &gated_passes);
  auto own = loop("own", &own_passes);
  const WorkerLoop* gated_view = gated.get();
  StartWorker(group::kPacker, std::move(gated));
  StartWorker(group::kEveryInstance, std::move(own));
  SetGateSource(nullptr);
  for (int i = 0; i < 500 && (own_passes == 0 || !gated_view->Stats().standby.load()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(own_passes.load(), 1);  // the instance's own duty runs ungated
  EXPECT_TRUE(gated_view->Stats().standby.load());
  EXPECT_EQ(gated_passes.load(), 0);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(asked, std::vector<std::string>{"packer"});
}

}  // namespace
}  // namespace common

// The upstream token slot and the fetch that fills it, against the upstream stand-in.
#include "ondemand/proc_token.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <vector>

#include "kelog/kelog.h"
#include "kelog/kelog_testing.h"
#include "torv_sim/simulator.h"

namespace ondemand {
namespace {

std::string Held(const TokenSlot& slot) {
  auto v = slot.Load();
  return v ? boost::json::serialize(*v) : "<empty>";
}

// A sleeper that stores a token into the slot after a given number of sleeps.
class TokenAfter : public sys::Sleeper {
 public:
  TokenAfter(TokenSlot& slot, int sleeps) : slot_(slot), sleeps_(sleeps) {}
  void Sleep(std::chrono::milliseconds d) override {
    calls.push_back(d);
    if (static_cast<int>(calls.size()) == sleeps_) slot_.Store("tok");
  }
  std::vector<std::chrono::milliseconds> calls;

 private:
  TokenSlot& slot_;
  int sleeps_;
};

TEST(AwaitTorvToken, WaitsInOneSecondStepsUpToTheLimit) {
  struct Case {
    const char* name;
    int token_after;  // sleeps before the token arrives; 0: there already; -1: never
    int limit_s;
    bool got;
    size_t sleeps;
  } cases[] = {
      {"already there", 0, 10, true, 0},
      {"arrives after 3 s", 3, 10, true, 3},
      {"arrives at the limit", 10, 10, true, 10},
      {"arrives too late", 11, 10, false, 10},
      {"never", -1, 5, false, 5},
      {"no wait allowed", -1, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenSlot slot;
    if (c.token_after == 0) slot.Store("tok");
    TokenAfter sleeper(slot, c.token_after);
    EXPECT_EQ(AwaitTorvToken(sleeper, std::chrono::seconds(c.limit_s), slot), c.got);
    EXPECT_EQ(sleeper.calls.size(), c.sleeps);
    for (auto d : sleeper.calls) EXPECT_EQ(d, std::chrono::seconds(1));
  }
}

TEST(TokenSlot, KeepsOneKindAndNeverClears) {
  TokenSlot slot;
  EXPECT_EQ(slot.Load(), nullptr);
  EXPECT_THROW(slot.Store(nullptr), kelog::Error);
  EXPECT_EQ(slot.Load(), nullptr);
  slot.Store("a");
  slot.Store("b");
  EXPECT_EQ(Held(slot), "\"b\"");
  for (boost::json::value other : {boost::json::value(5), boost::json::value(true), boost::json::value(nullptr),
                                   boost::json::value(boost::json::array{"x"})}) {
    SCOPED_TRACE(boost::json::serialize(other));
    EXPECT_THROW(slot.Store(other), kelog::Error);
    EXPECT_EQ(Held(slot), "\"b\"");
  }
  // All numbers are one kind.
  TokenSlot n;
  n.Store(1);
  n.Store(2.5);
  n.Store(std::uint64_t{18446744073709551615u});
  EXPECT_EQ(Held(n), "18446744073709551615");
}

class TokenFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    torvsim::Options o;
    o.delay = std::chrono::milliseconds(-1);
    sim_ = std::make_unique<torvsim::Simulator>(o);
    sim_->Start();
    settings_.torv_host = sim_->Url();
    capture_ = std::make_shared<kelog_testing::CaptureHandler>();
    kelog::Setup(capture_);
  }
  void TearDown() override {
    kelog::Setup(nullptr);
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& it : capture_->Items()) out.push_back(it.Mesg);
    return out;
  }

  std::unique_ptr<torvsim::Simulator> sim_;
  std::shared_ptr<kelog_testing::CaptureHandler> capture_;
  OndemandSettings settings_;
};

TEST_F(TokenFetch, GoodReplyStoresTheToken) {
  TokenSlot slot;
  FetchTorvToken(settings_, slot);
  ASSERT_NE(sim_->LatestToken(), "");
  EXPECT_EQ(Held(slot), "\"" + sim_->LatestToken() + "\"");
  EXPECT_TRUE(Messages().empty());
}

TEST_F(TokenFetch, FailuresKeepThePreviousToken) {
  struct Case {
    torvsim::LoginMode mode;
    bool raises;
    std::vector<std::string> logged;
    std::string error_attr;  // the "error" attribute of the record, when one is logged
  } cases[] = {
      {torvsim::LoginMode::kHttp503, false, {"get token failed, code:503"}, ""},
      {torvsim::LoginMode::kNotJson, true, {}, ""},
      {torvsim::LoginMode::kCodeError, false, {"get token failed"}, "login disabled"},
      {torvsim::LoginMode::kDataNotObject, true, {}, ""},
      {torvsim::LoginMode::kNoToken, false, {}, ""},
      {torvsim::LoginMode::kNumberToken, true, {}, ""},
      {torvsim::LoginMode::kNullToken, true, {}, ""},
  };
  TokenSlot slot;
  FetchTorvToken(settings_, slot);
  const std::string first = Held(slot);
  ASSERT_NE(first, "<empty>");
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    kelog::Setup(capture_ = std::make_shared<kelog_testing::CaptureHandler>());
    sim_->SetLoginMode(c.mode);
    if (c.raises) {
      EXPECT_ANY_THROW(FetchTorvToken(settings_, slot));
    } else {
      EXPECT_NO_THROW(FetchTorvToken(settings_, slot));
    }
    EXPECT_EQ(Messages(), c.logged);
    if (!c.error_attr.empty()) {
      ASSERT_EQ(capture_->Items().size(), 1u);
      EXPECT_NE(kelog_testing::AttrBlock(capture_->Items()[0]).find("error: " + c.error_attr), std::string::npos);
    }
    EXPECT_EQ(Held(slot), first);
  }
}

TEST_F(TokenFetch, UnreachableUpstreamRaisesWithoutTheSlotChanging) {
  TokenSlot slot;
  sim_->Stop();
  EXPECT_ANY_THROW(FetchTorvToken(settings_, slot));
  EXPECT_EQ(slot.Load(), nullptr);
}

// A sleeper that runs a step before each sleep it records: the test's way to change the
// upstream between two passes of a loop.
class SteppingSleeper : public sys::Sleeper {
 public:
  explicit SteppingSleeper(std::function<void(int)> step) : step_(std::move(step)) {}
  void Sleep(std::chrono::milliseconds d) override {
    calls.push_back(d);
    step_(static_cast<int>(calls.size()));
  }
  std::vector<std::chrono::milliseconds> calls;

 private:
  std::function<void(int)> step_;
};

TEST_F(TokenFetch, LoopGetsATokenWithinAMinuteOfTheUpstreamComingBack) {
  // The process-wide slot: empty while the upstream is down, filled by the pass after it is
  // back on the same address.
  uint16_t port = static_cast<uint16_t>(std::stoi(sim_->Url().substr(sim_->Url().rfind(':') + 1)));
  sim_->Stop();
  bool held_while_down = true, no_token_expected = false;
  SteppingSleeper sleeper([&](int n) {
    if (n == 1) {
      held_while_down = TorvToken().Load() != nullptr;
      try {
        CurrentTorvToken();
      } catch (const kelog::Error& e) {
        no_token_expected = e.IsExpected();
      }
      sim_->Start("127.0.0.1", port);
    }
  });
  RunTorvTokenUpdater(settings_, sleeper, 2);
  EXPECT_FALSE(held_while_down);
  // The failed fetch backs off (1 s) instead of waiting the full minute; the good one waits 60 s.
  EXPECT_EQ(sleeper.calls, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(60)}));
  EXPECT_EQ(CurrentTorvToken(), sim_->LatestToken());
  // The failed fetch was logged once, the good one not at all. An unreachable upstream is a
  // state of the field: its record carries no call stack.
  ASSERT_EQ(capture_->Items().size(), 1u);
  EXPECT_NE(capture_->Items()[0].Mesg.find("/api/login"), std::string::npos) << capture_->Items()[0].Mesg;
  EXPECT_EQ(kelog_testing::Flushed(capture_->Items()[0]).find("callstack"), std::string::npos)
      << kelog_testing::Flushed(capture_->Items()[0]);
  // Meanwhile the workers that need the token met an expected failure too.
  EXPECT_TRUE(no_token_expected);
}

}  // namespace
}  // namespace ondemand

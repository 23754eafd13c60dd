// Assert and Catch.
#include "kelog/raise.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "kelog/base.h"
#include "kelog/kelog_testing.h"

namespace {

using kelog::KV;
using kelog_testing::AttrBlock;
using kelog_testing::CaptureHandler;

// Kept out of line so that the raise point is a frame of its own.
[[gnu::noinline]] void RaiseDeep(const std::string& text) { kelog::Assert(false, {"deep: %s", text}); }
[[gnu::noinline]] void ThrowPlain() { throw std::runtime_error("plain failure"); }
// A plain function, not a lambda, checks that CatchHandler's template constructor also accepts
// function pointers.
std::exception_ptr DropAll(std::exception_ptr) { return nullptr; }

template <class F>
std::string RaisedText(F f) {
  // kelog::Error is caught before std::exception so that it gets its own label. A thrown object of
  // any other kind is not caught here and leaves the helper.
  try {
    f();
  } catch (const kelog::Error& e) {
    return "kelog::Error: " + std::string(e.what());
  } catch (const std::exception& e) {
    return "other: " + std::string(e.what());
  }
  return "nothing raised";
}

TEST(AssertTest, Forms) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string want;
  } cases[] = {
      {"nullptr", [] { kelog::Assert(nullptr); }, "nothing raised"},
      {"true", [] { kelog::Assert(true); }, "nothing raised"},
      {"true with context", [] { kelog::Assert(true, {"never %d", 1}); }, "nothing raised"},
      {"false", [] { kelog::Assert(false); }, "kelog::Error: assertion failed"},
      {"false with format", [] { kelog::Assert(1 > 2, {"bad %d of %s", 3, "x"}); }, "kelog::Error: bad 3 of x"},
      {"format misses args", [] { kelog::Assert(false, {"need %d"}); }, "kelog::Error: need %!d(MISSING)"},
      {"format not text", [] { kelog::Assert(false, {5, "x"}); }, "kelog::Error: kelog.Assert: format is int, not string"},
      {"clear error_code", [] { kelog::Assert(std::error_code()); }, "nothing raised"},
      {"set error_code", [] { kelog::Assert(std::make_error_code(std::errc::no_such_file_or_directory)); },
       "kelog::Error: No such file or directory"},
      {"empty exception_ptr", [] { kelog::Assert(std::exception_ptr()); }, "nothing raised"},
      {"exception_ptr rethrown unchanged",
       [] { kelog::Assert(std::make_exception_ptr(std::invalid_argument("bad arg"))); }, "other: bad arg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RaisedText(c.call), c.want);
  }
  // The rethrown error keeps its type.
  EXPECT_THROW(kelog::Assert(std::make_exception_ptr(std::invalid_argument("x"))), std::invalid_argument);
}

TEST(AssertTest, RaisedErrorCarriesRaisePointFrames) {
  try {
    RaiseDeep("x");
    FAIL() << "nothing raised";
  } catch (const kelog::Error& e) {
    std::vector<std::string> frames = e.Frames();
    ASSERT_FALSE(frames.empty());
    // RaiseDeep is kept out of line, so the first frame is that function in this file, the point
    // of the raise, and not Assert or AssertFailed.
    EXPECT_NE(frames[0].find("RaiseDeep"), std::string::npos) << frames[0];
    EXPECT_NE(frames[0].find("raise_test.cpp:"), std::string::npos) << frames[0];
    for (const auto& f : frames) {
      // Everything after ") " on a frame is the function name. No frame may begin with "kelog::"
      // or "std::", so library and standard-library frames are left out of the list.
      std::string fn = f.substr(f.find(") ") + 2);
      EXPECT_NE(fn.substr(0, 7), "kelog::") << f;
      EXPECT_NE(fn.substr(0, 5), "std::") << f;
    }
  }
}

// One symbolizer state serves the whole process, so threads that format call stacks at the
// same time must each get the complete, correct frames.
TEST(AssertTest, FramesFormattedOnManyThreadsAtOnce) {
  kelog::Error err("x");
  try {
    RaiseDeep("y");
  } catch (const kelog::Error& e) {
    // err is copied out of the handler so the threads below can share one error with raise-point
    // frames that outlive the catch block.
    err = e;
  }
  const std::vector<std::string> want = err.Frames();
  ASSERT_FALSE(want.empty());
  ASSERT_NE(want[0].find("RaiseDeep"), std::string::npos) << want[0];
  // Each thread counts into its own slot, so the threads never write to the same counter.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (err.Frames() != want) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The symbolizer's tables are built once for the process: formatting a call stack on a new
// thread costs no new tables (they would add megabytes per thread and never be freed).
TEST(AssertTest, SymbolizerTablesAreSharedByThreads) {
  kelog::Error err("x");
  ASSERT_FALSE(err.Frames().empty());  // the tables exist from here on
  // One thread is run before the baseline is read, so the first costs of starting a thread and
  // formatting frames on it fall outside the measurement.
  std::thread([&] { err.Frames(); }).join();
  long before = RssKiB();
  for (int t = 0; t < 8; ++t) std::thread([&] { err.Frames(); }).join();
  long grown = RssKiB() - before;
  // Tables of their own would take over 20 MB a thread here.
  EXPECT_LT(grown, 8 * 1024) << "KiB after formatting on 8 new threads";
}

class CatchTest : public testing::Test {
 protected:
  void SetUp() override {
    prev_ = kelog::InstalledHandler();
    kelog::Setup(capture_);
  }
  void TearDown() override { kelog::Setup(prev_); }
  std::vector<kelog::LogItem> Items() { return capture_->Items(); }

  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  std::shared_ptr<kelog::Handler> prev_;
};

TEST_F(CatchTest, LogsFailureWithPairsAndRaiseStack) {
  bool after = false;
  kelog::Catch(nullptr, {"basename", "on_demand", "file", "worker.cpp"}, [&] {
    RaiseDeep("disk full");
    after = true;
  });
  // after stays false: the raise stops the unit at that point, and Catch does not rethrow.
  EXPECT_FALSE(after);
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Mesg, "deep: disk full");
  std::string block = AttrBlock(items[0]);
  // The pairs come first in name order, followed by the callstack list, whose first frame opens
  // with a parenthesized location.
  EXPECT_EQ(block.rfind("  basename: on_demand\n  file: worker.cpp\n  callstack:\n  - (", 0), 0u) << block;
  EXPECT_NE(block.find("RaiseDeep"), std::string::npos) << block;
}

TEST_F(CatchTest, ExpectedFailureLoggedWithoutStack) {
  kelog::Error expected("upstream unreachable", kelog::kExpected);
  EXPECT_TRUE(expected.IsExpected());
  // An error made with kExpected records no frames, so it has nothing to log as a callstack.
  EXPECT_TRUE(expected.Frames().empty());
  EXPECT_FALSE(kelog::Error("fault").IsExpected());
  // A copy stays expected (exceptions are copied when thrown and caught).
  kelog::Error copy = expected;
  EXPECT_TRUE(copy.IsExpected());

  kelog::Catch(nullptr, {"worker", "w"}, [] { throw kelog::Error("upstream unreachable", kelog::kExpected); });
  kelog::Catch(nullptr, {"worker", "w"}, [] { RaiseDeep("fault"); });
  auto items = Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Mesg, "upstream unreachable");
  // The expected failure's record holds only the caller's pairs. The ordinary fault's record below
  // includes a callstack.
  EXPECT_EQ(AttrBlock(items[0]), "  worker: w\n");
  EXPECT_NE(AttrBlock(items[1]).find("  callstack:\n  - ("), std::string::npos) << AttrBlock(items[1]);
}

TEST_F(CatchTest, NothingRaisedNothingLogged) {
  kelog::Catch(nullptr, {"a", 1}, [] {});
  kelog::Catch({"a", 1}, [] {});
  EXPECT_TRUE(Items().empty());
}

TEST_F(CatchTest, ThrownKindsBecomeErrors) {
  struct Custom {};
  struct Case {
    const char* name;
    std::function<void()> unit;
    std::string want;
  } cases[] = {
      {"const char*", [] { throw "text failure"; }, "text failure"},
      {"std::string", [] { throw std::string("string failure"); }, "string failure"},
      {"int", [] { throw 42; }, "42"},
      {"double", [] { throw 1.5; }, "1.5"},
      {"std::exception", [] { ThrowPlain(); }, "plain failure"},
      {"anything else", [] { throw Custom{}; }, "exception of type (anonymous namespace)::CatchTest_ThrownKindsBecomeErrors_Test::TestBody()::Custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = Items().size();
    kelog::Catch(nullptr, {}, c.unit);
    auto items = Items();
    ASSERT_EQ(items.size(), before + 1);
    EXPECT_NE(items.back().Mesg.find(c.want), std::string::npos) << items.back().Mesg;
    // Without a raise-point stack, the frames of the Catch call are logged.
    EXPECT_NE(AttrBlock(items.back()).find("raise_test.cpp:"), std::string::npos);
  }
}

TEST_F(CatchTest, FunctionHandler) {
  int calls = 0;
  std::vector<bool> got_error;
  auto suppress = [&](std::exception_ptr e) -> std::exception_ptr {
    ++calls;
    got_error.push_back(e != nullptr);
    return nullptr;
  };
  kelog::Catch(suppress, {}, [] { throw kelog::Error("ignored"); });
  kelog::Catch(suppress, {}, [] {});
  kelog::Catch(DropAll, {}, [] { throw kelog::Error("dropped by a plain function"); });
  EXPECT_EQ(calls, 2);
  // The handler also ran for the clean unit, with a null error, which is why there are two calls.
  // DropAll is not counted.
  EXPECT_EQ(got_error, (std::vector<bool>{true, false}));
  EXPECT_TRUE(Items().empty()) << "a suppressed failure must not be logged";

  auto rewrite = [](std::exception_ptr e) -> std::exception_ptr {
    // For a clean unit the handler makes a new error, so even a unit that threw nothing produces a
    // record.
    if (!e) return std::make_exception_ptr(kelog::Error("made from nothing"));
    return std::make_exception_ptr(std::runtime_error("rewritten: " + kelog::ErrorText(e)));
  };
  kelog::Catch(rewrite, {"k", "v"}, [] { throw kelog::Error("orig"); });
  kelog::Catch(rewrite, {}, [] {});
  auto items = Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Mesg, "rewritten: orig");
  // A rewritten error that is not a kelog::Error gets the frames of the Catch call, so a callstack
  // still follows the pairs.
  EXPECT_EQ(AttrBlock(items[0]).rfind("  k: v\n  callstack:\n", 0), 0u);
  EXPECT_EQ(items[1].Mesg, "made from nothing");
}

TEST_F(CatchTest, ErrorVariableHandlerStoresAndLogs) {
  std::exception_ptr err;
  kelog::Catch(&err, {}, [] {});
  EXPECT_FALSE(err);
  EXPECT_TRUE(Items().empty());

  kelog::Catch(&err, {"basename", "api_device"}, [] { throw kelog::Error("stored"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(kelog::ErrorText(err), "stored");
  // The stored pointer keeps the original kelog::Error type, and the failure is also logged.
  EXPECT_THROW(std::rethrow_exception(err), kelog::Error);
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Mesg, "stored");

  // A later clean unit leaves the variable as it was.
  kelog::Catch(&err, {}, [] {});
  EXPECT_EQ(kelog::ErrorText(err), "stored");
}

TEST_F(CatchTest, HandlerExceptionsPropagate) {
  auto broken = [](std::exception_ptr) -> std::exception_ptr { throw std::logic_error("handler bug"); };
  // An exception from the handler function is the one kind of throw that Catch lets out.
  EXPECT_THROW(kelog::Catch(broken, {}, [] { throw kelog::Error("x"); }), std::logic_error);
}

}  // namespace

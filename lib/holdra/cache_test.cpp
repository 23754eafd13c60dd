#include "holdra/cache.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

struct CacheTest : ::testing::Test {
  sys::FakeClock clock;
  std::unique_ptr<holdra::Cache> Make(int cap, holdra::EvictionPolicy p) {
    return std::make_unique<holdra::Cache>(holdra::Option{cap, p}, &clock, false);
  }
  static bool Has(holdra::Cache& c, const std::string& k) {
    // Peek without counting a use would need another API; a use is fine after a pass.
    return c.Get(k).has_value();
  }
};

TEST_F(CacheTest, ExpiryOnlyByThePass) {
  auto c = Make(10, 0);
  c->Set("tok", std::string("v"), milliseconds(2000));
  c->Set("perm", 1);
  clock.Advance(milliseconds(1900));
  c->ExpirePass();
  ASSERT_TRUE(c->Get("tok"));
  EXPECT_EQ(std::any_cast<std::string>(*c->Get("tok")), "v");
  clock.Advance(milliseconds(200));  // 2.1 s: expired, but no pass yet
  EXPECT_TRUE(c->Get("tok"));
  c->ExpirePass();
  EXPECT_FALSE(c->Get("tok"));
  EXPECT_TRUE(c->Get("perm"));
}

TEST_F(CacheTest, ExpiryInstantIsExclusive) {
  auto c = Make(10, 0);
  c->Set("k", 1, milliseconds(1000));
  clock.Advance(milliseconds(1000));
  c->ExpirePass();  // ttl == now is not "before now"
  EXPECT_TRUE(c->Get("k"));
  clock.Advance(milliseconds(1));
  c->ExpirePass();
  EXPECT_FALSE(c->Get("k"));
}

TEST_F(CacheTest, SetWithoutTtlMakesPermanent) {
  auto c = Make(10, 0);
  c->Set("k", 1, milliseconds(500));
  c->Set("k", 2);
  clock.Advance(milliseconds(5000));
  c->ExpirePass();
  ASSERT_TRUE(c->Get("k"));
  EXPECT_EQ(std::any_cast<int>(*c->Get("k")), 2);
}

TEST_F(CacheTest, GetDoesNotExtendTtl) {
  auto c = Make(10, 0);
  c->Set("k", 1, milliseconds(1000));
  clock.Advance(milliseconds(900));
  EXPECT_TRUE(c->Get("k"));
  clock.Advance(milliseconds(200));
  c->ExpirePass();
  EXPECT_FALSE(c->Get("k"));
}

TEST_F(CacheTest, EvictionLeastRecentlyUsed) {
  auto c = Make(2, 0);
  c->Set("a", 1);
  clock.Advance(milliseconds(1));
  c->Set("b", 1);
  clock.Advance(milliseconds(1));
  c->Set("c", 1);
  clock.Advance(milliseconds(1));
  c->Get("a");
  EXPECT_EQ(c->Size(), 3u);  // over capacity until the pass
  c->EvictPass();
  EXPECT_EQ(c->Size(), 2u);
  EXPECT_FALSE(c->Get("b"));
  EXPECT_TRUE(c->Get("a"));
  EXPECT_TRUE(c->Get("c"));
}

TEST_F(CacheTest, EvictionLeastOftenUsed) {
  auto c = Make(2, 1);
  c->Set("a", 1);
  c->Set("b", 1);
  c->Set("c", 1);
  for (int i = 0; i < 2; ++i) c->Get("a");  // a: 3 uses
  c->Get("c");                              // c: 2 uses, b: 1
  c->EvictPass();
  EXPECT_FALSE(c->Get("b"));
  EXPECT_TRUE(c->Get("a"));
  EXPECT_TRUE(c->Get("c"));
}

TEST_F(CacheTest, TiesBrokenByKey) {
  // Same millisecond, same hits: the smaller key goes first, under both policies.
  for (holdra::EvictionPolicy p : {0, 7}) {
    SCOPED_TRACE(int(p));
    auto c = Make(1, p);
    c->Set("y", 1);
    c->Set("x", 1);
    c->EvictPass();
    EXPECT_EQ(c->Size(), 1u);
    EXPECT_FALSE(c->Get("x"));
    EXPECT_TRUE(c->Get("y"));
  }
}

TEST_F(CacheTest, CapacityBelowOneMeansDefault) {
  auto c = Make(0, 0);
  for (int i = 0; i < 1024; ++i) c->Set("k" + std::to_string(i), i);
  c->EvictPass();
  EXPECT_EQ(c->Size(), 1024u);
  c->Set("one-more", 1);
  c->EvictPass();
  EXPECT_EQ(c->Size(), 1024u);
}

TEST(CacheThread, BackgroundTasksRunAndStop) {
  // Real clock: an already-expired entry disappears within a few ticks; the destructor
  // must then stop the thread promptly.
  holdra::Cache c(holdra::Option{}, &sys::RealClock(), true);
  c.Set("k", 1, milliseconds(1));
  for (int i = 0; i < 100 && c.Size() != 0; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(c.Size(), 0u);
}

}  // namespace

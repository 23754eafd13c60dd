/*
 * Tests hashing with the current parameters, the rehash check, the single dummy hash, the length
 * and login rules, and the HashSlots limits on running and waiting callers under real threads.
 */
#include "accounts/password.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using accounts::HashSlots;

TEST(Password, Argon2idWithTheCurrentParameters) {
  const std::string h = accounts::HashPassword("correct horse battery");
  EXPECT_EQ(h.rfind("$argon2id$", 0), 0u) << h;
  // kMemLimit is 19 << 20 bytes, which libsodium writes in KiB: 19 × 1024 = 19456; t=2 is
  // kOpsLimit.
  EXPECT_NE(h.find("m=19456,t=2,"), std::string::npos) << h;
  EXPECT_TRUE(accounts::VerifyPassword(h, "correct horse battery"));
  EXPECT_FALSE(accounts::VerifyPassword(h, "correct horse batterY"));
  EXPECT_FALSE(accounts::VerifyPassword(h, ""));
  // A fresh salt every time.
  EXPECT_NE(accounts::HashPassword("correct horse battery"), h);
  EXPECT_FALSE(accounts::NeedsRehash(h));
  // Not a hash at all: never verifies.
  for (const char* bad : {"", "plain", "$argon2id$v=19$m=19456,t=2,p=1$"}) {
    EXPECT_FALSE(accounts::VerifyPassword(bad, "plain")) << bad;
  }
}

TEST(Password, WeakerParametersAskForARehash) {
  char weak[crypto_pwhash_STRBYTES];
  // One pass and 8 MiB differ from the current parameters, so the hash verifies yet still asks for
  // a rehash.
  ASSERT_EQ(crypto_pwhash_str(weak, "pw", 2, 1, 8 << 20), 0);
  EXPECT_TRUE(accounts::VerifyPassword(weak, "pw"));
  EXPECT_TRUE(accounts::NeedsRehash(weak));
}

TEST(Password, DummyHashIsMadeOnceAndMatchesNothingGuessable) {
  const std::string& d = accounts::DummyHash();
  // The same address on a second call shows the static is built only once.
  EXPECT_EQ(&d, &accounts::DummyHash());
  EXPECT_EQ(d.rfind("$argon2id$", 0), 0u);
  EXPECT_FALSE(accounts::NeedsRehash(d));
  EXPECT_FALSE(accounts::VerifyPassword(d, ""));
}

TEST(Password, Rules) {
  struct Case {
    const char* login;
    std::string pass;
    bool ok;
  };
  const Case cases[] = {
      {"ranger", "123456789", false},                // 9 characters
      {"ranger", "1234567890", true},                // 10
      {"ranger", std::string(128, 'x'), true},
      {"ranger", std::string(129, 'x'), false},
      {"ranger", "护林员护林员护林员护", true},          // 10 characters, 30 bytes
      {"ranger", "护林员护林员护林员", false},            // 9 characters, 27 bytes
      {"longloginname", "longloginname", false},     // equal to the login
      {"longloginname", "longloginnamE", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pass);
    EXPECT_EQ(!accounts::PasswordProblem(c.login, c.pass).has_value(), c.ok);
  }
}

// Holds every caller in its slot until released.
class Gate {
 public:
  // Blocks every caller until Open, whose notify_all then releases them together.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Spins with yield until cond holds, so the test waits on state rather than on sleeps.
void WaitUntil(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::yield();
}

TEST(HashSlots, TwoRunAtMostThirtyTwoWaitTheRestAreTurnedAway) {
  HashSlots slots(2, 32);
  Gate gate;
  std::atomic<int> ran{0}, max_running{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  // 34 threads fill both slots and all 32 waiting places; each blocks on the gate inside fn.
  for (int i = 0; i < 34; ++i) {
    threads.emplace_back([&] {
      bool ok = slots.Run([&] {
        // Sampled inside fn while the others hold their slots, so a third concurrent runner would
        // push it above 2.
        max_running = std::max(max_running.load(), slots.Running());
        gate.Wait();
        ++ran;
      });
      if (!ok) ++refused;
    });
  }
  // Waits until exactly 2 run and 32 wait before probing the limit, so the refusal of the extra
  // call is deterministic.
  WaitUntil([&] { return slots.Running() == 2 && slots.Waiting() == 32; });
  // The 35th finds 32 waiting: turned away at once, its work not run.
  bool extra_ran = false;
  EXPECT_FALSE(slots.Run([&] { extra_ran = true; }));
  EXPECT_FALSE(extra_ran);
  gate.Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), 34);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LE(max_running.load(), 2);
  EXPECT_EQ(slots.Running(), 0);
  EXPECT_EQ(slots.Waiting(), 0);
}

TEST(HashSlots, AThrowingHashFreesItsSlot) {
  // One slot and no waiting place: had the throw kept the slot, the second Run would be refused
  // instead of run.
  HashSlots slots(1, 0);
  EXPECT_THROW(slots.Run([] { throw std::runtime_error("oom"); }), std::runtime_error);
  EXPECT_EQ(slots.Running(), 0);
  bool ran = false;
  EXPECT_TRUE(slots.Run([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

}  // namespace

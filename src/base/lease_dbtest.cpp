// Worker leases of two instances on one scratch database. The local clocks are fake; the
// database's clock is moved by ageing the lease row, which is the same to the lease as time
// passing on the server.
#include "base/lease.h"

#include <gtest/gtest.h>

#include <optional>

#include "sqlet/sqlet.h"
#include "support/svcdb.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs statements on the pool until it is cut off; then every statement fails as a Galera
// node outside the primary component answers.
class Link : public sqlet::Operator {
 public:
  explicit Link(sqlet::Operator& db) : db_(db) {}
  bool down = false;

 protected:
  sqlet::Result DoExec(std::string_view q, const sqlet::Args& a) override {
    if (down) throw sqlet::DriverError(1047, "08S01", "WSREP has not yet prepared node for application use");
    return db_.Exec(q, a);
  }
  sqlet::Rows DoQuery(std::string_view q, const sqlet::Args& a) override {
    if (down) throw sqlet::DriverError(1047, "08S01", "WSREP has not yet prepared node for application use");
    return db_.Query(q, a);
  }

 private:
  sqlet::Operator& db_;
};

class LeaseTest : public ::testing::Test {
 protected:
  // The server's clock moves `d` on for this lease row.
  void Age(const std::string& name, milliseconds d) {
    db_.Pool().Exec("UPDATE worker_lease SET expires = expires - INTERVAL ? MICROSECOND WHERE name = ?",
                    {static_cast<int64_t>(d.count()) * 1000, name});
  }
  // The server's clock reads `since` after the last renewal of `owner`'s row, whatever real
  // time has passed meanwhile.
  void SinceRenewal(const std::string& name, const std::string& owner, milliseconds since) {
    db_.Pool().Exec(
        "UPDATE worker_lease SET expires = UTC_TIMESTAMP(3) + INTERVAL ? MICROSECOND WHERE name = ? AND owner = ?",
        {static_cast<int64_t>((milliseconds(seconds(15)) - since).count()) * 1000, name, owner});
  }
  std::optional<std::string> Owner(const std::string& name) {
    auto r = db_.Pool().QueryRow("SELECT owner FROM worker_lease WHERE name = ?", {name});
    if (!r) return std::nullopt;
    return r->Str("owner");
  }

  svcdb::ServiceDb db_{"lease"};
  sys::FakeClock clock_a_, clock_b_;
  Link link_a_{db_.Pool()}, link_b_{db_.Pool()};
  Lease a_{link_a_, "ingest", "host-a:8080", seconds(15), clock_a_};
  Lease b_{link_b_, "ingest", "host-b:8080", seconds(15), clock_b_};
};

TEST_F(LeaseTest, OneHolderUntilTheRowExpiresByTheServerClock) {
  EXPECT_FALSE(a_.Held());  // nothing taken before the first refresh
  EXPECT_TRUE(a_.Refresh());
  EXPECT_TRUE(a_.Held());
  EXPECT_EQ(Owner("ingest"), "host-a:8080");
  EXPECT_FALSE(b_.Refresh());
  EXPECT_FALSE(b_.Held());

  // A holder that stopped renewing (dead): not taken over before its row expires...
  Age("ingest", seconds(14));
  EXPECT_FALSE(b_.Refresh());
  EXPECT_EQ(Owner("ingest"), "host-a:8080");
  // ...and taken once it has.
  Age("ingest", seconds(2));
  EXPECT_TRUE(b_.Refresh());
  EXPECT_TRUE(b_.Held());
  EXPECT_EQ(Owner("ingest"), "host-b:8080");

  // The old holder's renewal names an owner the row no longer has: it fails, and the old
  // holder's gate closes at once, deadline or not.
  EXPECT_FALSE(a_.Refresh());
  EXPECT_FALSE(a_.Held());
  EXPECT_EQ(Owner("ingest"), "host-b:8080");
  // The new holder keeps renewing; the old one, now asking to take it, keeps being refused.
  EXPECT_TRUE(b_.Refresh());
  EXPECT_FALSE(a_.Refresh());
}

TEST_F(LeaseTest, RenewalMovesTheExpiryAndKeepsTheOthersOut) {
  ASSERT_TRUE(a_.Refresh());
  for (int i = 0; i < 4; ++i) {
    // Renewed every third of the lifetime: the row never expires for the other.
    clock_a_.Advance(a_.RenewEvery());
    Age("ingest", a_.RenewEvery());
    EXPECT_TRUE(a_.Refresh());
    EXPECT_TRUE(a_.Held());
    EXPECT_FALSE(b_.Refresh());
  }
  // The holder takes its own row back at once when it restarts (same instance name), without
  // waiting for the expiry.
  Lease again{link_a_, "ingest", "host-a:8080", seconds(15), clock_a_};
  EXPECT_TRUE(again.Refresh());
}

TEST_F(LeaseTest, HolderCutOffStopsBeforeAnotherCanTakeOver) {
  ASSERT_TRUE(a_.Refresh());
  link_a_.down = true;
  // Both clocks move in 100 ms steps; the holder keeps trying to renew and fails.
  std::optional<milliseconds> a_stopped, b_took;
  for (milliseconds t{100}; t <= seconds(20); t += milliseconds(100)) {
    clock_a_.Advance(milliseconds(100));
    clock_b_.Advance(milliseconds(100));
    SinceRenewal("ingest", "host-a:8080", t);
    a_.Refresh();
    const bool a_runs = a_.Held();
    const bool b_runs = b_.Refresh() && b_.Held();
    ASSERT_FALSE(a_runs && b_runs) << "both hold at " << t.count() << " ms";
    if (!a_runs && !a_stopped) a_stopped = t;
    if (b_runs && !b_took) b_took = t;
  }
  ASSERT_TRUE(a_stopped && b_took);
  // The holder stops at lifetime - margin after its last renewal, by its own clock; the other
  // takes over once the row expires, the lifetime after the renewal by the server's clock.
  EXPECT_EQ(*a_stopped, seconds(15) - a_.Margin());
  EXPECT_GE(*b_took, seconds(15));
  EXPECT_LE(*b_took, seconds(15) + milliseconds(100));

  // Back on line, the old holder finds its row taken and stays out.
  link_a_.down = false;
  EXPECT_FALSE(a_.Refresh());
  EXPECT_FALSE(a_.Held());
}

TEST_F(LeaseTest, FailedRenewalKeepsTheLeaseUntilTheDeadline) {
  ASSERT_TRUE(a_.Refresh());
  link_a_.down = true;
  clock_a_.Advance(a_.RenewEvery());
  EXPECT_TRUE(a_.Refresh());  // one missed renewal does not close the gate
  clock_a_.Advance(seconds(15) - a_.Margin() - a_.RenewEvery() - milliseconds(1));
  EXPECT_TRUE(a_.Held());
  clock_a_.Advance(milliseconds(1));
  EXPECT_FALSE(a_.Held());
  // The link comes back before anyone took the row: renewing it opens the gate again.
  link_a_.down = false;
  EXPECT_TRUE(a_.Refresh());
  EXPECT_TRUE(a_.Held());
  EXPECT_EQ(Owner("ingest"), "host-a:8080");
}

TEST_F(LeaseTest, GroupsAreSeparateLeases) {
  Lease a_packer{link_a_, "packer", "host-a:8080", seconds(15), clock_a_};
  Lease b_packer{link_b_, "packer", "host-b:8080", seconds(15), clock_b_};
  EXPECT_TRUE(a_.Refresh());
  EXPECT_TRUE(b_packer.Refresh());
  EXPECT_FALSE(b_.Refresh());
  EXPECT_FALSE(a_packer.Refresh());
  EXPECT_EQ(Owner("ingest"), "host-a:8080");
  EXPECT_EQ(Owner("packer"), "host-b:8080");
}

TEST_F(LeaseTest, KeeperGateTakesItsLeaseAtOnce) {
  LeaseKeeper ka(link_a_, "host-a:8080", seconds(15), clock_a_);
  LeaseKeeper kb(link_b_, "host-b:8080", seconds(15), clock_b_);
  std::function<bool()> gate_a = ka.Gate("alerts");
  std::function<bool()> gate_b = kb.Gate("alerts");
  EXPECT_TRUE(gate_a());
  EXPECT_FALSE(gate_b());
  // Without renewals the holder's gate closes at its deadline, and the keeper's refresh
  // opens it again.
  clock_a_.Advance(seconds(15));
  EXPECT_FALSE(gate_a());
  ka.RefreshAll();
  EXPECT_TRUE(gate_a());
  kb.RefreshAll();
  EXPECT_FALSE(gate_b());
}

}  // namespace
}  // namespace base

/*
 * Keeps named leases in the worker_lease table so that one owner at a time runs a group of
 * workers. Lease::Refresh renews a row it believes it holds, else takes it when it is its own or
 * expired, else creates it. On success it sets a local deadline that Held compares with a steady
 * clock. LeaseKeeper makes one Lease per group on first request and refreshes it at once. A
 * detached thread refreshes them all every third of the lifetime and logs only changes.
 */
#include "base/lease.h"

#include <pthread.h>

#include <thread>

#include "kelog/kelog.h"
#include "sqlet/sqlet.h"

namespace base {

namespace {

class Steady : public sys::Clock {
 public:
  sys::TimePoint Now() const override {
    return sys::TimePoint(std::chrono::duration_cast<sys::TimePoint::duration>(
        std::chrono::steady_clock::now().time_since_epoch()));
  }
};

// Expiry is stored and compared in UTC by the database's clock, whatever the session's zone.
constexpr char kRenewSql[] =
    "UPDATE worker_lease SET expires = UTC_TIMESTAMP(3) + INTERVAL ? SECOND WHERE name = ? AND owner = ?";
constexpr char kTakeSql[] =
    "UPDATE worker_lease SET owner = ?, expires = UTC_TIMESTAMP(3) + INTERVAL ? SECOND "
    "WHERE name = ? AND (owner = ? OR expires < UTC_TIMESTAMP(3))";
constexpr char kCreateSql[] =
    "INSERT IGNORE INTO worker_lease (name, owner, expires) VALUES (?, ?, UTC_TIMESTAMP(3) + INTERVAL ? SECOND)";

}  // namespace

const sys::Clock& SteadyClock() {
  static const Steady clock;
  return clock;
}

Lease::Lease(sqlet::Operator& db, std::string name, std::string owner, std::chrono::seconds lifetime,
             const sys::Clock& local)
    : db_(db), name_(std::move(name)), owner_(std::move(owner)), lifetime_(lifetime), local_(local) {
  if (lifetime.count() < 1) throw kelog::Error("lease " + name_ + ": lifetime must be at least 1 s");
}

bool Lease::Refresh() {
  // Taken before the statement is sent: the database stamps the row later than this.
  const int64_t sent_ms = local_.NowMs();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(lifetime_).count();
  bool held = false;
  try {
    // While the lease is believed held, only a renewal is tried. If the row was taken over, zero
    // rows change and the next call tries the take.
    if (believed_held_) {
      held = db_.Exec(kRenewSql, {secs, name_, owner_}).rows_affected == 1;
    } else {
      // The take comes first, and INSERT IGNORE creates the row only when none exists. A live row
      // of another owner is left untouched by both.
      held = db_.Exec(kTakeSql, {owner_, secs, name_, owner_}).rows_affected == 1 ||
             db_.Exec(kCreateSql, {name_, owner_, secs}).rows_affected == 1;
    }
  } catch (const std::exception&) {
    // Not renewed: the deadline of the last good renewal stands, and the next Refresh tries
    // to renew again.
    return Held();
  }
  believed_held_ = held;
  // The deadline counts from before the statement was sent and is cut short by Margin, so the
  // local view ends before the database's expiry; 0 means not held.
  deadline_ms_.store(held ? sent_ms + (lifetime_ - Margin()).count() : 0, std::memory_order_release);
  return held;
}

bool Lease::Held() const {
  const int64_t deadline = deadline_ms_.load(std::memory_order_acquire);
  return deadline != 0 && local_.NowMs() < deadline;
}

LeaseKeeper::LeaseKeeper(sqlet::Operator& db, std::string owner, std::chrono::seconds lifetime,
                         const sys::Clock& local)
    : db_(db), owner_(std::move(owner)), lifetime_(lifetime), local_(local) {}

std::function<bool()> LeaseKeeper::Gate(const std::string& group) {
  Lease* lease = nullptr;
  bool made = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::unique_ptr<Lease>& slot = leases_[group];
    if (!slot) {
      slot = std::make_unique<Lease>(db_, group, owner_, lifetime_, local_);
      made = true;
    }
    lease = slot.get();
  }
  // Only the call that created the lease refreshes it at once, under refresh_mu_ so it never runs
  // alongside RefreshAll.
  if (made) {
    std::lock_guard<std::mutex> lock(refresh_mu_);
    Refresh(*lease);
  }
  return [lease] { return lease->Held(); };
}

void LeaseKeeper::RefreshAll() {
  std::vector<Lease*> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [name, lease] : leases_) all.push_back(lease.get());
  }
  std::lock_guard<std::mutex> lock(refresh_mu_);
  for (Lease* lease : all) Refresh(*lease);
}

void LeaseKeeper::Refresh(Lease& lease) {
  // reported_ starts false for a new lease, so a first failed take is not logged and a first
  // success is.
  bool& before = reported_[&lease];
  const bool after = lease.Refresh();
  // Logged on a change only: a standby instance asks every few seconds.
  if (after == before) return;
  before = after;
  if (after) {
    kelog::Log("lease {{lease}} taken by {{owner}}", {"lease", lease.Name(), "owner", owner_});
  } else {
    kelog::Log("lease {{lease}} lost by {{owner}}; its workers stand by", {"lease", lease.Name(), "owner", owner_});
  }
}

void LeaseKeeper::Start() {
  std::thread t([this] {
    pthread_setname_np(pthread_self(), "leases");
    // A 30 s lifetime refreshes every 10 s.
    const auto every = std::chrono::duration_cast<std::chrono::milliseconds>(lifetime_) / 3;
    for (;;) {
      std::this_thread::sleep_for(every);
      kelog::Catch({"task", "leases"}, [this] { RefreshAll(); });
    }
  });
  t.detach();
}

}  // namespace base

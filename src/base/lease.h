// Worker leases: which instance runs a worker group now. One row per group in worker_lease
// (name, owner, expires). An instance takes a row that is free, expired or already its own,
// and keeps it by renewing it every lifetime/3; expiry is judged by the database's clock
// only, so clocks that differ between hosts cannot give one lease to two instances.
//
// Fencing: the holder's loops run a pass only before its local deadline, taken on the
// instance's own monotonic clock as the moment it sent its last successful renewal plus the
// lifetime minus a margin. The database stamped that renewal later than the moment it was
// sent, so the deadline falls before the row expires for the others; the margin covers clock
// rate differences and the start of a pass. A holder cut off from the database thus stops
// before another instance can take over. Uses plain conditional statements (no GET_LOCK, no
// LOCK TABLES), so it works on one server and on a Galera cluster, where a conflicting write
// fails (1213, or 1047 on a node outside the primary component) and counts as not taken.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sys/clock.h"

namespace sqlet {
class Operator;
}

namespace base {

// The instance's own steady clock (never stepped), as a sys::Clock for the local deadlines.
const sys::Clock& SteadyClock();

class Lease {
 public:
  // `local` measures the deadline; it must outlive the lease. lifetime >= 1 s.
  Lease(sqlet::Operator& db, std::string name, std::string owner, std::chrono::seconds lifetime,
        const sys::Clock& local);

  // One round-trip: renews the lease when this instance believed it held it, otherwise tries
  // to take it. Returns whether the lease is held after it. A statement that fails (database
  // unreachable, deadlock, certification failure) renews nothing; the deadline stays where it
  // was. Refresh calls must not overlap (one refreshing thread).
  bool Refresh();

  // Whether a pass may start now: the last Refresh found the lease held and the local deadline
  // has not passed. Thread-safe.
  bool Held() const;

  const std::string& Name() const { return name_; }
  std::chrono::milliseconds RenewEvery() const { return lifetime_ / 3; }
  std::chrono::milliseconds Margin() const { return lifetime_ / 5; }

 private:
  sqlet::Operator& db_;
  const std::string name_;
  const std::string owner_;
  const std::chrono::milliseconds lifetime_;
  const sys::Clock& local_;
  bool believed_held_ = false;          // refreshing thread only
  std::atomic<int64_t> deadline_ms_{0};  // local clock ms; 0: not held
};

// The leases of one instance, one per worker group, kept by a thread of their own.
class LeaseKeeper {
 public:
  LeaseKeeper(sqlet::Operator& db, std::string owner, std::chrono::seconds lifetime, const sys::Clock& local);

  // The gate of a group's loops: true while this instance holds the group's lease. The first
  // call for a group makes its lease and tries to take it at once, so a single instance runs
  // every worker from the start. Thread-safe; the gate lives as long as the keeper.
  std::function<bool()> Gate(const std::string& group);

  // Refreshes every lease once, logging each one taken or lost.
  void RefreshAll();

  // Runs RefreshAll every lifetime/3 on a detached thread, for ever. The keeper must live as
  // long as the process.
  void Start();

 private:
  void Refresh(Lease& lease);

  sqlet::Operator& db_;
  const std::string owner_;
  const std::chrono::seconds lifetime_;
  const sys::Clock& local_;
  std::mutex mu_;  // guards leases_ (the map; each lease is refreshed under refresh_mu_)
  std::map<std::string, std::unique_ptr<Lease>> leases_;
  std::mutex refresh_mu_;  // one refresh at a time
  std::map<const Lease*, bool> reported_;  // held as last logged; guarded by refresh_mu_
};

}  // namespace base

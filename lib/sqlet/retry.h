// Rerunning a write that lost a race with another session's write to the same rows.
//
// InnoDB reports a deadlock, and a Galera cluster reports a write set that failed
// certification against another node's commit, as error 1213. Either way the server has
// rolled the whole transaction back and nothing of it stays: running the statement (or the
// whole transaction body) again from the start is safe and usually succeeds. No other
// error is rerun here: a lost connection may have committed, a constraint violation
// will fail again, and a node outside the cluster's primary component (1047) stays so
// for longer than a short pause.
#pragma once

#include <chrono>
#include <functional>

#include "sys/clock.h"

namespace sqlet {

class Pool;
class Tx;

inline constexpr unsigned kErrDeadlock = 1213;  // deadlock, or Galera certification failure

// True when e is a DriverError with code 1213.
bool IsConflict(const std::exception& e);

struct RetryPolicy {
  int attempts = 5;                        // runs in all, the first included; below 1 means 1
  std::chrono::milliseconds pause{10};     // before rerun k: pause * 2^(k-1) plus up to pause of jitter
  sys::Sleeper* sleeper = &sys::RealSleeper();  // borrowed; tests pass a fake one
};

// Runs body; when it raises a conflict (IsConflict) and runs are left, pauses and runs it
// again. Any other exception, and the conflict of the last run, travels on unchanged.
// body must be safe to run again after a conflict: it starts its own transaction (or is a
// single statement) and keeps no effect outside the database from a failed run.
void RetryOnConflict(const std::function<void()>& body, const RetryPolicy& policy = {});

// Begin(pool, body) rerun on a conflict, each run in a new transaction.
void BeginRetry(Pool& pool, const std::function<void(Tx&)>& body, const RetryPolicy& policy = {});

}  // namespace sqlet

// Background workers: each is a thin loop around a pass function that tests call directly.
//
// One loop type, WorkerLoop, serves every worker. It runs the pass, takes the pause the pass
// asks for, and applies one failure rule: a pass that fails (it throws, or it reports a fault
// it has already logged, e.g. the database is unreachable) is logged once and followed by a
// back-off pause, 1 s doubling to 60 s, reset by the next good pass. A failed pass is never
// followed by another at once, so a dead database or a broken file cannot turn a worker into
// a hot loop that fills the logs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelog/value.h"
#include "sys/clock.h"

namespace common {

using Millis = std::chrono::milliseconds;

// What one pass tells its loop.
struct PassResult {
  bool failed = false;
  Millis pause{0};  // after a good pass: the pause before the next one (0: at once)
  int64_t items = 0;  // inputs the pass handled (files, rows, messages), for the counters

  // The pass did its work (or found none): sleep `pause`, then run again.
  static PassResult Good(Millis pause, int64_t items = 0) { return PassResult{false, pause, items}; }
  // The pass met a fault it has already logged (database unreachable, statement error, an
  // input that could not be handled): back off before the next pass.
  static PassResult Failed(int64_t items = 0) { return PassResult{true, Millis{0}, items}; }
};

// Counters of one loop. Written by the loop's thread, readable from any thread.
struct WorkerStats {
  std::atomic<int64_t> passes{0};          // passes run, good or failed
  std::atomic<int64_t> failures{0};        // failed passes since start
  std::atomic<int64_t> failure_streak{0};  // failed passes since the last good one
  std::atomic<int64_t> last_pass_ms{0};    // unix ms at the end of the last pass (0: none yet)
  std::atomic<int64_t> last_good_ms{0};    // unix ms at the end of the last good pass
  std::atomic<int64_t> good_pause_ms{0};   // the pause the last good pass asked for
  std::atomic<int64_t> started_ms{0};      // unix ms when the loop began its first pass (0: not yet)
  std::atomic<int64_t> items{0};           // inputs handled since start, as the passes reported them
  // Whether the loop's gate is closed (another instance runs its group): the loop idles and
  // runs no pass. Such a loop is not late, nor failing.
  std::atomic<bool> standby{false};
  std::atomic<int64_t> resumed_ms{0};  // unix ms when the loop last left standby (0: never)
};

struct WorkerOptions {
  std::string name{};     // thread name and the value of the "worker" pair of failure records
  kelog::KV log_pairs{};  // further pairs of failure records (e.g. {"basename", "on_demand"})
  Millis backoff_first{1000};
  Millis backoff_max{60000};
  // Asked before every pass: false means the loop may not run one now (this instance does not
  // hold its group's lease), so it idles standby_pause and asks again. Empty: always open.
  // Called from the loop's thread only.
  std::function<bool()> gate{};
  Millis standby_pause{1000};
};

class WorkerLoop {
 public:
  using PassFn = std::function<PassResult()>;

  // The clock stamps the stats; the sleeper takes every pause. Both must outlive the loop.
  WorkerLoop(WorkerOptions options, PassFn pass, const sys::Clock& clock, sys::Sleeper& sleeper);
  WorkerLoop(const WorkerLoop&) = delete;
  WorkerLoop& operator=(const WorkerLoop&) = delete;

  // Runs one pass and returns the pause that must follow it: the pass's own pause after a good
  // pass, the next back-off step after a failed one. An exception thrown by the pass is a
  // failure, logged here with its call stack. While the gate is closed, runs no pass, leaves
  // the counters and the back-off as they are and returns standby_pause. Does not sleep.
  Millis Step();

  // Step, then sleep the pause it returned; `passes` times, or for ever when negative.
  void Run(int64_t passes = -1);
  // Step and sleep while keep_going() (asked before each pass) is true.
  void RunWhile(const std::function<bool()>& keep_going);

  const std::string& Name() const { return options_.name; }
  const WorkerStats& Stats() const { return stats_; }
  // Replaces the gate; only before the loop runs (StartWorker does it).
  void SetGate(std::function<bool()> gate) { options_.gate = std::move(gate); }

 private:
  WorkerOptions options_;
  PassFn pass_;
  const sys::Clock& clock_;
  sys::Sleeper& sleeper_;
  Millis backoff_{0};  // the last back-off taken; 0 after a good pass. Loop thread only.
  WorkerStats stats_;
};

// Worker groups: the loops of one group run on one instance at a time, the holder of the
// group's lease. Each name is also the name of that lease.
namespace group {
inline constexpr char kIngest[] = "ingest";            // drop directory: meta files and bodies
inline constexpr char kCleanup[] = "cleanup";          // deletion of expired resource files
inline constexpr char kOndemand[] = "ondemand";        // dispatcher, order check, progress, torv token
inline constexpr char kPacker[] = "packer";            // download packer and package expiry
inline constexpr char kSensorFiles[] = "sensor_files";  // sensor message files and the MQTT client
inline constexpr char kCollector[] = "collector";      // heartbeat collector of the open API
inline constexpr char kSender[] = "sender";            // open-API sender and its clean-up
inline constexpr char kAlerts[] = "alerts";            // alert passes and webhook delivery
// Not a group: a loop every instance runs, ungated, for a duty of the instance itself.
inline constexpr char kEveryInstance[] = "";
}  // namespace group

// Gives the gate of a worker group (see WorkerOptions::gate). Set by start-up before the
// first StartWorker; unset, loops start ungated.
using GateSource = std::function<std::function<bool()>(const std::string& group)>;
void SetGateSource(GateSource source);

// Starts loop->Run() on a named detached thread, gated by the gate source's gate of `group`
// (ungated for group::kEveryInstance).
// The loop is never destroyed (the thread may run until the process exits), and is listed by
// Workers() from then on.
void StartWorker(const std::string& group, std::unique_ptr<WorkerLoop> loop);

// The loops started so far, in start order. Thread-safe; the pointers stay valid.
std::vector<const WorkerLoop*> Workers();

// Starts fn on a detached thread that lives as long as the process. Returns at once.
void StartTask(const std::string& name, std::function<void()> fn);

// Runs one pass as a unit of work: a failure is logged with its call stack (with the pairs,
// e.g. {"basename", "on_demand"}) and swallowed, so the worker goes on with its next pass.
// Returns false when the pass failed.
bool RunPass(const kelog::KV& pairs, const std::function<void()>& pass);

}  // namespace common

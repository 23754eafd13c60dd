/*
 * Runs background passes in loops. Step checks an optional gate, then runs the pass function with
 * its exceptions caught, updates the atomic stats and returns how long to pause; after failures
 * that pause is a backoff that doubles from backoff_first up to backoff_max. Run and RunWhile
 * repeat Step and sleep through the injected sleeper. StartWorker takes a gate from the
 * process-wide gate source when a group is given, adds the loop to the list that Workers returns,
 * and starts it on a detached, named thread through StartTask. The gate source and the list share
 * one mutex.
 */
#include "common/worker.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "kelog/kelog.h"

namespace common {

namespace {

std::mutex workers_mu;
GateSource gate_source;  // guarded by workers_mu
// The list is allocated once and never deleted, so static destruction at exit does not tear it
// down under detached threads.
std::vector<const WorkerLoop*>& WorkerList() {  // guarded by workers_mu; entries never freed
  static auto* list = new std::vector<const WorkerLoop*>;
  return *list;
}

}  // namespace

WorkerLoop::WorkerLoop(WorkerOptions options, PassFn pass, const sys::Clock& clock, sys::Sleeper& sleeper)
    : options_(std::move(options)), pass_(std::move(pass)), clock_(clock), sleeper_(sleeper) {}

Millis WorkerLoop::Step() {
  if (options_.gate && !options_.gate()) {
    stats_.standby.store(true, std::memory_order_relaxed);
    // While the gate is closed no pass runs, and the failure backoff and streak stay as they were.
    return options_.standby_pause;
  }
  // exchange clears standby and reports whether it was set, so resumed_ms is stamped only on the
  // first pass after standby ends.
  if (stats_.standby.exchange(false, std::memory_order_relaxed)) {
    stats_.resumed_ms.store(clock_.NowMs(), std::memory_order_relaxed);
  }
  // Starts as failed, so a pass that throws before assigning counts as a failure.
  PassResult result = PassResult::Failed();
  kelog::KV pairs{"worker", options_.name};
  pairs.insert(pairs.end(), options_.log_pairs.begin(), options_.log_pairs.end());
  // A started_ms of 0 means no pass has run yet, so only the first Step records the start.
  if (stats_.started_ms.load(std::memory_order_relaxed) == 0) {
    stats_.started_ms.store(clock_.NowMs(), std::memory_order_relaxed);
  }
  std::exception_ptr err;
  kelog::Catch(&err, pairs, [&] { result = pass_(); });
  if (err) result = PassResult::Failed();

  const int64_t now = clock_.NowMs();
  stats_.passes.fetch_add(1, std::memory_order_relaxed);
  stats_.last_pass_ms.store(now, std::memory_order_relaxed);
  if (result.items > 0) stats_.items.fetch_add(result.items, std::memory_order_relaxed);
  if (!result.failed) {
    stats_.good_pause_ms.store(result.pause.count(), std::memory_order_relaxed);
    backoff_ = Millis{0};
    stats_.failure_streak.store(0, std::memory_order_relaxed);
    stats_.last_good_ms.store(now, std::memory_order_relaxed);
    return result.pause;
  }
  stats_.failures.fetch_add(1, std::memory_order_relaxed);
  stats_.failure_streak.fetch_add(1, std::memory_order_relaxed);
  // With backoff_first at 1 s and backoff_max at 8 s, successive failures pause 1, 2, 4, 8 and
  // then 8 s; one success resets the backoff, so the next failure waits 1 s again.
  backoff_ = backoff_.count() == 0 ? options_.backoff_first : std::min(backoff_ * 2, options_.backoff_max);
  return backoff_;
}

void WorkerLoop::Run(int64_t passes) {
  // A negative count of passes keeps the loop going for ever.
  for (int64_t i = 0; passes < 0 || i < passes; ++i) {
    Millis pause = Step();
    // A zero pause starts the next pass at once without calling the sleeper.
    if (pause.count() > 0) sleeper_.Sleep(pause);
  }
}

void WorkerLoop::RunWhile(const std::function<bool()>& keep_going) {
  while (keep_going()) {
    Millis pause = Step();
    if (pause.count() > 0) sleeper_.Sleep(pause);
  }
}

void SetGateSource(GateSource source) {
  std::lock_guard<std::mutex> lock(workers_mu);
  gate_source = std::move(source);
}

void StartWorker(const std::string& group, std::unique_ptr<WorkerLoop> loop) {
  GateSource source;
  {
    std::lock_guard<std::mutex> lock(workers_mu);
    source = gate_source;
  }
  if (source && !group.empty()) loop->SetGate(source(group));  // outside the lock: it may ask the database
  WorkerLoop* raw = loop.release();  // lives as long as the process: its thread may outlive main
  {
    std::lock_guard<std::mutex> lock(workers_mu);
    WorkerList().push_back(raw);
  }
  // The lambda captures a raw pointer, which stays valid because registered loops are never
  // deleted.
  StartTask(raw->Name(), [raw] { raw->Run(); });
}

std::vector<const WorkerLoop*> Workers() {
  std::lock_guard<std::mutex> lock(workers_mu);
  return WorkerList();
}

void StartTask(const std::string& name, std::function<void()> fn) {
  std::thread t([name, fn = std::move(fn)] {
    // Thread names show in top/gdb; the kernel keeps 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    kelog::Catch({"task", name}, fn);
  });
  t.detach();
}

// Returns true when the pass finished without an exception; an exception is caught through
// kelog::Catch and gives false.
bool RunPass(const kelog::KV& pairs, const std::function<void()>& pass) {
  std::exception_ptr err;
  kelog::Catch(&err, pairs, pass);
  return !err;
}

}  // namespace common

// The on-demand checks that run once an hour: requests stalled in state 2 ("fetching") for
// 48 hours fail (state 4), and orders the base station confirmed are looked up again 8
// hours later, recording the outcome in order_issued.
#pragma once

#include <cstdint>
#include <memory>

#include "common/worker.h"
#include "ondemand/settings.h"
#include "ondemand/worker_env.h"

namespace ondemand {

// sync_resource rows untouched (`updated`) for 172800 s or more: hd_state 2 and
// video_state 2 become 4; other states stay. Raises on database failures.
void checkOnDemandTimeout(const WorkerEnv& env);

// Queue rows at status 2, order_issued 1, demand_times below 3, whose resource is still in
// state 2 for the row's kind: once 28800 s have passed since demand_ts, the station's
// stored orders are walked from slot 0; still listed records order_issued 2 (4 when
// demand_times is 2), an order of another kind met on the way records 2, not found changes
// nothing. Raises on database and upstream failures and when there is no token yet.
void checkOrder(const OndemandSettings& settings, const WorkerEnv& env);

// One cycle of the worker: both checks, each its own unit of work whose failure is logged
// once (log files "on_demand_check" and "on_demand_check_order"). Good with a 3600 s pause
// when both ran through; failed (the loop backs off) when either failed.
common::PassResult OnDemandCheckCycle(const OndemandSettings& settings, const WorkerEnv& env);

// The worker loop "on_demand_check" over OnDemandCheckCycle.
std::unique_ptr<common::WorkerLoop> OnDemandCheckLoop(const OndemandSettings& settings, const WorkerEnv& env);
// Runs the loop for `cycles` cycles, or for ever when negative (tests).
void RunOnDemandCheck(const OndemandSettings& settings, const WorkerEnv& env, int64_t cycles = -1);

// Starts the loop on its own thread with the real clock and sleeper. Returns at once.
void startOnDemandCheck(const OndemandSettings& settings);

}  // namespace ondemand

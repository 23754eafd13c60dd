// Progress texts of on-demand requests: once a minute every request's text is recomputed
// and stored in sync_resource_queue.msg, which the request list shows.
//
// The texts assume one order is triggered per day (a request waits a day for every queued
// request ahead of it) and that cameras send files back in the 8-hour slots of the local
// day starting at 00:00, 08:00 and 16:00.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/worker.h"
#include "ondemand/worker_env.h"
#include "sys/clock.h"

namespace ondemand {

// One sync_resource row with its queue row, as the progress pass reads it.
struct DemandRow {
  std::string id;
  int64_t zorid = 0;
  int64_t hd_state = 0;
  int64_t video_state = 0;
  std::string biotope;
  int64_t order_issued = 0;
  sys::TimePoint created{};  // of the queue row: when the order was placed (or last retried)
  int64_t demand_ts = 0;     // of the queue row: Unix s of the last delivery check, 0 when none
  int64_t type = 0;          // kind of the queue row; 0 when there is none
};

// The time the return slots of a fetched order (order_issued 2) count from: the delivery
// check that recorded the fetch (demand_ts), or, without one, the order's own time
// (created). Never `updated`, which every rewrite of the text moves.
sys::TimePoint FetchedSince(const DemandRow& row);

// "(您前面还有%d个等待点播,预计%s触发)" with "明天" for 0 requests ahead, "%d天后" otherwise.
std::string QueuedText(int64_t ahead);

// The text of a request whose camera fetched the stored order (order_issued 2), from the
// local day of `since` (FetchedSince) and the present time: the 8-hour text during the first
// 16 hours of that day, then the retry text naming the next return slot as "YYYY-MM-DD HH"
// (next midnight, next day 08, next day 16 from then on).
std::string FetchedOrderText(sys::TimePoint since, sys::TimePoint now);

// The progress text of one request. A failure while composing it (database error, device
// properties that are not a JSON object, an "uploadChannel" that is not a text) is logged
// with its call stack in the default log file; the text composed up to then is returned.
std::string getDemandProcess(const DemandRow& row, const sys::Clock& clock);

// One pass: the text of every request of kind 1 or 2, written to msg of its queue row.
// Raises when the rows cannot be read or a text cannot be written.
void onDemandProcessPass(const WorkerEnv& env);

// The worker loop "on_demand_proc": a completed pass is followed by 60 s of sleep, a failed
// one (logged with the pair basename "on_demand_process") by the loop's back-off.
std::unique_ptr<common::WorkerLoop> OnDemandProcessLoop(const WorkerEnv& env);
// Runs the loop for `passes` passes, or for ever when negative (tests).
void RunOnDemandProcess(const WorkerEnv& env, int64_t passes = -1);

// Starts the loop on its own thread with the real clock and sleeper. Returns at once.
void startOnDemandProcess();

}  // namespace ondemand

// The dispatcher: sends queued on-demand requests to the upstream service as "pod" (HD
// image) or "vod" (short video) orders, at most one accepted order per pass, and checks
// right after sending that the camera's base station holds the order.
//
// Log records of the dispatcher go to the log file "on_demand". One worker task; it shares
// the rows with the request API and the other workers without locks (the last write wins).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/worker.h"
#include "ondemand/settings.h"
#include "ondemand/sync_state.h"
#include "ondemand/worker_env.h"

namespace sqlet {
class Record;
}

namespace ondemand {

// One queued order as the workers handle it.
struct SyncQueue {
  std::string Id;        // queue id: the resource id
  std::string Biotope;
  std::string MetaNo;    // meta number named in the order
  std::string HdMetaNo;  // hd_meta_no of the resource row; "" when there is none
  int64_t Type = 0;      // 1 HD image, 2 video
  int64_t Zorid = 0;     // the camera
  int64_t Status = 0;
  int64_t DemandTimes = 0;
  int64_t DemandTs = 0;  // Unix seconds
};

// A SyncQueue from a row with the columns id, biotope, meta_no, hd_meta_no, type, zorid,
// status, demand_times and demand_ts (missing or null columns give zero values).
SyncQueue ReadSyncQueue(const sqlet::Record& row);

// Results of Preget.
inline constexpr int kPregetNotFound = 0;
inline constexpr int kPregetFound = 1;
inline constexpr int kPregetForeign = 2;  // met a stored order whose "oper" is neither pod nor vod

// Sends the order (pod for kind 1, vod otherwise) with the current token and returns true
// when the upstream answered code 200. A URL that cannot be used, a failed request or a
// malformed reply is logged and gives false. Raises when there is no token (text) yet.
// Records carry "basename" = basename.
bool onDemand(const OndemandSettings& settings, const std::string& basename, const SyncQueue& q);

// Walks the orders stored at the camera's station from slot `slot` on: returns
// kPregetNotFound at the first slot the upstream answers with a code other than 200,
// kPregetForeign at the first order whose oper is neither "pod" nor "vod", kPregetFound at
// the order whose file is q.HdMetaNo and whose oper matches q.Type; every other order is
// walked past after a 60 s sleep. Raises on a transport failure or a malformed reply.
int Preget(const OndemandSettings& settings, int64_t slot, const std::string& token, const std::string& basename, const SyncQueue& q,
           sys::Sleeper& sleeper);

// Up to three lookups from slot 0, each followed by a 60 s sleep: found ends the attempts,
// a foreign order makes it send the order again. Records order_issued 1 (found) or 0.
void CheckOrderIssued(const OndemandSettings& settings, const std::string& basename, const SyncQueue& q, const WorkerEnv& env);

// Row updates, each through sqlet::UpdateRows on the shared pool.
// sync_resource_queue.status = q.Status, keyed by id and meta_no.
void updateSyncQueue(const SyncQueue& q);
// hd_state (kind 1) or video_state (other kinds) = state, keyed by id and the kind's meta
// number column equal to q.MetaNo.
void updateSyncRes(SyncState state, const SyncQueue& q);
// order_issued = issued, demand_ts = now_sec, demand_times = 0, keyed by id and meta_no.
void updateSyncQueueIssused(OrderIssued issued, const SyncQueue& q, int64_t now_sec);

// The queue rows the dispatcher takes, oldest created first: status 0 (queued) and status
// 1 (retried by the user, or left behind by a pass that failed while sending), each with the
// hd_meta_no of its resource row.
std::vector<SyncQueue> PendingOrders();

// One pass: sends the pending orders in turn until one is accepted (status 2, resource
// state 2, delivery check); refused ones go back to status 0. Sleeps 300 s at the end when
// there was any pending order. Raises on database failures and missing tokens.
void onDemandPass(const OndemandSettings& settings, const WorkerEnv& env);

// The worker loop "on_demand": a pass, then 5 s; a failed pass (logged with the pair
// basename "on_demand") is followed by the loop's back-off instead.
std::unique_ptr<common::WorkerLoop> OnDemandLoop(const OndemandSettings& settings, const WorkerEnv& env);
// Runs the loop for `passes` passes, or for ever when negative (tests).
void RunOnDemand(const OndemandSettings& settings, const WorkerEnv& env, int64_t passes = -1);

// Starts the loop on its own thread with the real clock and sleeper. Returns at once.
void startOnDemand(const OndemandSettings& settings);

}  // namespace ondemand

#include "ondemand/on_demand_check.h"

#include <chrono>
#include <optional>
#include <string>

#include "base/store.h"
#include "common/worker.h"
#include "kelog/kelog.h"
#include "ondemand/on_demand.h"
#include "ondemand/proc_token.h"
#include "ondemand/sync_state.h"
#include "sqlet/sqlet.h"
#include "sys/time.h"

namespace ondemand {

namespace {

constexpr char kTimeoutBasename[] = "on_demand_check";
constexpr char kOrderBasename[] = "on_demand_check_order";
constexpr int64_t kStallSeconds = 172800;  // 48 h
constexpr int64_t kRecheckSeconds = 28800;  // 8 h
constexpr std::chrono::seconds kCyclePause{3600};

// Both state columns of a stalled row from fetching to failed; other states stay.
constexpr std::string_view kTimeoutSql =
    "UPDATE sync_resource SET hd_state = IF(hd_state = ?, ?, hd_state), "
    "video_state = IF(video_state = ?, ?, video_state) "
    "WHERE updated <= ? AND (hd_state = ? OR video_state = ?)";

// Accepted orders the station held at the last look, still fetching, looked at fewer than
// three times.
constexpr std::string_view kSelectHeldOrders =
    "SELECT q.id, q.biotope, q.meta_no, q.demand_ts, q.demand_times, IFNULL(r.hd_meta_no, '') AS hd_meta_no, "
    "q.zorid, q.status, q.type FROM sync_resource_queue q "
    "JOIN sync_resource s ON s.id = q.id LEFT JOIN resource r ON r.id = q.id "
    "WHERE q.status = ? AND q.demand_times < 3 AND q.order_issued = ? "
    "AND ((q.type = ? AND s.hd_state = ?) OR (q.type = ? AND s.video_state = ?)) "
    "ORDER BY q.created, q.id";

}  // namespace

void checkOnDemandTimeout(const WorkerEnv& env) {
  // `updated` changes with every write to the row, so this selects the rows nobody has
  // touched since the threshold (local time, as the column holds it). One statement with the
  // state test inside it: a file that arrives while the pass runs (state 3) is never turned
  // into a failure, and each state column moves only from 2.
  std::string threshold = sys::FormatDateTimeSec(env.clock.NowSec() - kStallSeconds);
  constexpr int64_t fetching = ToInt(SyncState::kFetching), failed = ToInt(SyncState::kFailed);
  base::DB().Exec(kTimeoutSql, {fetching, failed, fetching, failed, threshold, fetching, fetching});
}

void checkOrder(const OndemandSettings& settings, const WorkerEnv& env) {
  std::vector<SyncQueue> orders;
  constexpr int64_t fetching = ToInt(SyncState::kFetching);
  sqlet::Rows rows = base::DB().Query(kSelectHeldOrders, {ToInt(QueueStatus::kAccepted), ToInt(OrderIssued::kStationHolds),
                                                    ToInt(SyncKind::kHd), fetching, ToInt(SyncKind::kVideo), fetching});
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    orders.push_back(ReadSyncQueue(r));
    return true;
  });
  std::optional<std::string> token;  // one token for the whole pass, taken when first needed
  for (const SyncQueue& q : orders) {
    if (env.clock.NowSec() - q.DemandTs < kRecheckSeconds) continue;
    if (!token) token = CurrentTorvToken();
    int found = Preget(settings, 0, *token, kOrderBasename, q, env.sleeper);
    OrderIssued issued;
    if (found == kPregetFound) {
      issued = q.DemandTimes == 2 ? OrderIssued::kCameraFailed : OrderIssued::kCameraTook;
    } else if (found == kPregetForeign) {
      issued = OrderIssued::kCameraTook;
    } else {
      continue;  // not found: looked up again in a later cycle
    }
    updateSyncQueueIssused(issued, q, env.clock.NowSec());
  }
}

common::PassResult OnDemandCheckCycle(const OndemandSettings& settings, const WorkerEnv& env) {
  // Each check is its own unit of work: a failed time-out pass does not keep the order check
  // from running in the same cycle.
  bool timeout_ok = common::RunPass({"basename", kTimeoutBasename}, [&] { checkOnDemandTimeout(env); });
  // Started with the token updater, the first cycle may come before the first token: wait for
  // it (a pass without one would only log a failure). Past one cycle's pause, the pass runs and
  // reports the missing token as the failure it then is.
  AwaitTorvToken(env.sleeper, std::chrono::duration_cast<std::chrono::seconds>(kCyclePause));
  bool order_ok = common::RunPass({"basename", kOrderBasename}, [&] { checkOrder(settings, env); });
  return timeout_ok && order_ok ? common::PassResult::Good(kCyclePause) : common::PassResult::Failed();
}

std::unique_ptr<common::WorkerLoop> OnDemandCheckLoop(const OndemandSettings& settings, const WorkerEnv& env) {
  return std::make_unique<common::WorkerLoop>(common::WorkerOptions{.name = "on_demand_check", .log_pairs = {"basename", kTimeoutBasename}},
                                      [settings, env] { return OnDemandCheckCycle(settings, env); }, env.clock, env.sleeper);
}

void RunOnDemandCheck(const OndemandSettings& settings, const WorkerEnv& env, int64_t cycles) { OnDemandCheckLoop(settings, env)->Run(cycles); }

void startOnDemandCheck(const OndemandSettings& settings) { common::StartWorker(common::group::kOndemand, OnDemandCheckLoop(settings, RealWorkerEnv())); }

}  // namespace ondemand

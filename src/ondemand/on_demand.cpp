/*
 * Turns pending queue rows into upstream orders and tracks them through the status columns. Each
 * pass reads the pending rows, marks one as being ordered and sends it through onDemand. An
 * accepted order moves its queue row to accepted and its resource kind to fetching, then
 * CheckOrderIssued walks the station's stored orders with Preget. The loop copies the settings and
 * worker environment into its closure, so the caller's objects need not outlive the worker thread.
 */
#include "ondemand/on_demand.h"

#include <chrono>
#include <exception>

#include "base/store.h"
#include "common/worker.h"
#include "kelog/kelog.h"
#include "ondemand/proc_token.h"
#include "ondemand/sync_state.h"
#include "ondemand/torv_client.h"
#include "sqlet/sqlet.h"

namespace ondemand {

namespace {

constexpr char kBasename[] = "on_demand";
// Pause between two slots in Preget: with n non-matching orders stored before the match, one
// lookup sleeps n minutes.
constexpr std::chrono::seconds kWalkPause{60};
constexpr std::chrono::seconds kAttemptPause{60};
// A pass with any pending row therefore lasts at least 300 s, and kBetweenPasses adds 5 s before
// the next pass.
constexpr std::chrono::seconds kAfterOrders{300};
constexpr std::chrono::seconds kBetweenPasses{5};
// Each lookup is followed by a 60 s sleep, so a check takes between 60 and 180 s plus the walks
// themselves.
constexpr int kCheckAttempts = 3;

// Queue rows to order: queued, or being ordered (retried, or left by a failed pass).
constexpr std::string_view kSelectPending =
    "SELECT q.id, q.biotope, q.meta_no, IFNULL(r.hd_meta_no, '') AS hd_meta_no, q.type, q.zorid, q.status, "
    "q.demand_times, q.demand_ts FROM sync_resource_queue q LEFT JOIN resource r ON r.id = q.id "
    "WHERE q.status IN (?, ?) ORDER BY q.created, q.id";

// Only kind 1 takes the HD image path; any other value, an unknown kind included, goes to the
// video path.
const char* OrderPath(int64_t kind) { return kind == ToInt(SyncKind::kHd) ? kTorvPodPath : kTorvVodPath; }

std::map<std::string, std::string> OrderQuery(const SyncQueue& q) {
  return {{"file", q.MetaNo}, {"zorid", std::to_string(q.Zorid)}};
}

}  // namespace

SyncQueue ReadSyncQueue(const sqlet::Record& row) {
  SyncQueue q;
  q.Id = row.Str("id");
  q.Biotope = row.Str("biotope");
  q.MetaNo = row.Str("meta_no");
  q.HdMetaNo = row.Str("hd_meta_no");
  q.Type = row.Int("type");
  q.Zorid = row.Int("zorid");
  q.Status = row.Int("status");
  q.DemandTimes = row.Int("demand_times");
  q.DemandTs = row.Int("demand_ts");
  return q;
}

bool onDemand(const OndemandSettings& settings, const std::string& basename, const SyncQueue& q) {
  kelog::Dbg("file[{{f}}]点播", {"f", q.MetaNo, "basename", basename});
  std::map<std::string, std::string> query = OrderQuery(q);
  // Logged without the token; the token itself must be a text (raises otherwise).
  std::string loggable = TorvUrl(settings.torv_host, OrderPath(q.Type), query);
  // The token is added after the loggable URL is built, so it never appears in the debug record.
  // CurrentTorvToken sits outside the try below, so a missing token raises to the caller instead
  // of giving false.
  query["t"] = CurrentTorvToken();
  std::string url = TorvUrl(settings.torv_host, OrderPath(q.Type), query);
  kelog::Dbg("file[{{u}}]点播url", {"u", loggable, "basename", basename});
  HttpDemand reply;
  try {
    reply = DecodeHttpDemand(TorvGet(url).body);
  } catch (const std::exception& e) {
    // Transport failures name the URL with the token redacted (http::ClientError).
    kelog::Log("file[{{f}}]点播失败", {"f", q.MetaNo, "error", e, "basename", basename});
    return false;
  }
  // Only the reply code decides; the reply's data is not read.
  if (reply.code == 200) return true;
  kelog::Log("file[{{f}}]点播失败, {{error}}",
             {"f", q.MetaNo, "error", kelog::Sprintf("code:%d, mesg:%s", {reply.code, reply.mesg}), "basename",
              basename});
  return false;
}

int Preget(const OndemandSettings& settings, int64_t slot, const std::string& token, const std::string& basename, const SyncQueue& q,
           sys::Sleeper& sleeper) {
  // The slot grows without bound: the walk ends only at a non-200 answer, a foreign order or the
  // match.
  for (;; ++slot) {
    std::string url = TorvUrl(settings.torv_host, kTorvPregetPath,
                              {{"no", std::to_string(slot)}, {"t", token}, {"zorid", std::to_string(q.Zorid)}});
    HttpDemand reply = DecodeHttpDemand(TorvGet(url).body);
    if (reply.code != 200) return kPregetNotFound;
    OrderDemand order = DecodeOrderDemand(reply.data);
    if (order.oper != "pod" && order.oper != "vod") return kPregetForeign;
    int64_t kind = ToInt(order.oper == "pod" ? SyncKind::kHd : SyncKind::kVideo);
    // The match uses HdMetaNo, not the MetaNo sent in the order; requests created through the
    // request API order both kinds by hd_meta_no, so the two agree there.
    if (order.file == q.HdMetaNo && kind == q.Type) {
      kelog::Dbg("[寄存存在:{{d}}]", {"d", 1, "basename", basename});
      return kPregetFound;
    }
    sleeper.Sleep(kWalkPause);
  }
}

void CheckOrderIssued(const OndemandSettings& settings, const std::string& basename, const SyncQueue& q, const WorkerEnv& env) {
  bool found = false;
  for (int attempt = 0; attempt < kCheckAttempts && !found; ++attempt) {
    // Each attempt takes a fresh token and starts again at slot 0.
    int r = Preget(settings, 0, CurrentTorvToken(), basename, q, env.sleeper);
    if (r == kPregetFound) {
      found = true;
    } else if (r == kPregetForeign) {
      onDemand(settings, basename, q);  // sent again; the next lookup tells whether it is stored now
    }
    // This also runs after a found lookup, so every check sleeps at least 60 s.
    env.sleeper.Sleep(kAttemptPause);
  }
  kelog::Dbg("[{{a}}]:{{b}} type:{{c}} 点播寄存指令查寻：{{d}}",
             {"a", q.Id, "b", q.HdMetaNo, "c", q.Type, "d", found ? 1 : 0, "basename", basename});
  // Three lookups without a match record 0, and checkOrder then never looks at the row again,
  // because it selects only orders the station holds.
  updateSyncQueueIssused(found ? OrderIssued::kStationHolds : OrderIssued::kUnconfirmed, q, env.clock.NowSec());
}

void updateSyncQueue(const SyncQueue& q) {
  std::vector<sqlet::Record> rows{{{"id", q.Id}, {"meta_no", q.MetaNo}, {"status", q.Status}}};
  // The row is matched by id and meta_no, so a row whose meta_no has changed in the meantime is
  // left as it is.
  sqlet::UpdateRows(base::DB(), "sync_resource_queue", rows, {"id", "meta_no"});
}

void updateSyncRes(SyncState state, const SyncQueue& q) {
  bool hd = q.Type == ToInt(SyncKind::kHd);
  const char* meta_col = hd ? "hd_meta_no" : "video_meta_no";
  std::vector<sqlet::Record> rows{{{"id", q.Id}, {meta_col, q.MetaNo}, {hd ? "hd_state" : "video_state", ToInt(state)}}};
  // The resource row changes only while this kind's meta number column still equals q.MetaNo.
  sqlet::UpdateRows(base::DB(), "sync_resource", rows, {"id", meta_col});
}

void updateSyncQueueIssused(OrderIssued issued, const SyncQueue& q, int64_t now_sec) {
  std::vector<sqlet::Record> rows{{{"id", q.Id},
                                   {"meta_no", q.MetaNo},
                                   {"order_issued", ToInt(issued)},
                                   {"demand_ts", now_sec},
                                   {"demand_times", 0}}};
  sqlet::UpdateRows(base::DB(), "sync_resource_queue", rows, {"id", "meta_no"});
}

std::vector<SyncQueue> PendingOrders() {
  std::vector<SyncQueue> out;
  sqlet::Rows rows =
      base::DB().Query(kSelectPending, {ToInt(QueueStatus::kWaiting), ToInt(QueueStatus::kOrdering)});
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    out.push_back(ReadSyncQueue(r));
    return true;
  });
  return out;
}

void onDemandPass(const OndemandSettings& settings, const WorkerEnv& env) {
  std::vector<SyncQueue> pending = PendingOrders();
  if (pending.empty()) return;
  for (SyncQueue& q : pending) {
    // The row is marked before sending: if the send raises, for example with no token yet, it
    // stays at status 1, which PendingOrders selects again on the next pass.
    q.Status = ToInt(QueueStatus::kOrdering);
    updateSyncQueue(q);
    if (!onDemand(settings, kBasename, q)) {
      q.Status = ToInt(QueueStatus::kWaiting);
      updateSyncQueue(q);
      continue;
    }
    q.Status = ToInt(QueueStatus::kAccepted);
    updateSyncQueue(q);
    updateSyncRes(SyncState::kFetching, q);
    CheckOrderIssued(settings, kBasename, q, env);
    env.sleeper.Sleep(kAfterOrders);
    // Example: rows A, B and C are pending; A is refused and goes back to 0, B is accepted and
    // ends the pass, and C waits for the next pass.
    return;
  }
  // Reached only when every pending order was refused.
  env.sleeper.Sleep(kAfterOrders);
}

std::unique_ptr<common::WorkerLoop> OnDemandLoop(const OndemandSettings& settings, const WorkerEnv& env) {
  return std::make_unique<common::WorkerLoop>(common::WorkerOptions{.name = "on_demand", .log_pairs = {"basename", kBasename}},
                                      [settings, env] {
                                        onDemandPass(settings, env);
                                        // The 5 s wait is added after the pass's own 300 s sleep.
                                        return common::PassResult::Good(kBetweenPasses);
                                      },
                                      env.clock, env.sleeper);
}

void RunOnDemand(const OndemandSettings& settings, const WorkerEnv& env, int64_t passes) { OnDemandLoop(settings, env)->Run(passes); }

void startOnDemand(const OndemandSettings& settings) { common::StartWorker(common::group::kOndemand, OnDemandLoop(settings, RealWorkerEnv())); }

}  // namespace ondemand

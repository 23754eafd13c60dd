/*
 * Computes each on-demand request's progress text and stores it in its queue row.
 * onDemandProcessPass reads every sync_resource row with its queue row. For each request of kind
 * hd or video it calls getDemandProcess, which branches on the state of the row's kind. Queued
 * requests count the waiting rows ahead (QueuedAhead, QueuedText). Fetching requests use
 * order_issued and FetchedOrderText, counting from the time FetchedSince picks. Failed requests
 * consult the device properties through NarrowBand. OnDemandProcessLoop wraps the pass in a worker
 * loop.
 */
#include "ondemand/on_demand_process.h"

#include <time.h>

#include <boost/json/parse.hpp>
#include <chrono>

#include "base/store.h"
#include "common/worker.h"
#include "kelog/kelog.h"
#include "ondemand/sync_state.h"
#include "sqlet/sqlet.h"

namespace ondemand {

namespace {

constexpr char kBasename[] = "on_demand_process";
constexpr std::chrono::seconds kPassPause{60};

// The fixed texts getDemandProcess picks: the first for order_issued kStationHolds, the second
// within 16 hours of the fetch day's midnight, the third for a failed request, and the fourth in
// its place for a narrow-band camera.
constexpr char kOrderStoredText[] = "(点播指令已经下发，等待相机获取指令)";
constexpr char kWithinEightHoursText[] = "(相机指令获取成功,等待相机回传,预计8小时内回传成功)";
constexpr char kStationBusyText[] = "(基站繁忙,传输失败,请重新点播)";
constexpr char kWeakSignalText[] = "(当前相机信号弱,传输失败,建议重新部署相机)";

// The strict "<" never counts the request itself, nor rows created in the same instant; waiting
// rows of both kinds count.
constexpr std::string_view kCountWaitingBefore =
    "SELECT COUNT(*) AS n FROM sync_resource_queue WHERE status = ? AND created < ?";
// The LEFT JOIN keeps sync rows without a queue row; their type reads as 0 and the pass skips
// them.
constexpr std::string_view kSelectRequests =
    "SELECT s.id, s.zorid, s.hd_state, s.video_state, s.biotope, q.order_issued, q.created, q.demand_ts, q.type "
    "FROM sync_resource s LEFT JOIN sync_resource_queue q ON q.id = s.id ORDER BY q.created DESC";

// Unix seconds of local midnight at the start of t's calendar day.
int64_t LocalMidnight(sys::TimePoint t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // With tm_isdst -1, mktime works out daylight saving for midnight itself instead of reusing the
  // flag of t's own hour.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

// Formats in the local zone, e.g. 2024-05-02 00; the 32-byte buffer exceeds the 13 characters this
// format yields.
std::string LocalDateHour(int64_t unix_sec) {
  time_t secs = static_cast<time_t>(unix_sec);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H", &tm);
  return buf;
}

int64_t UnixSec(sys::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Queue rows waiting (status 0) created before `created`.
int64_t QueuedAhead(sys::TimePoint created) {
  // No row reads as nobody ahead.
  auto r = base::DB().QueryRow(kCountWaitingBefore, {ToInt(QueueStatus::kWaiting), created});
  return r ? r->Int("n") : 0;
}

// Whether the camera's device properties say it is on a narrow-band link. No device row, null
// properties or no "uploadChannel" member: false.
bool NarrowBand(int64_t zorid) {
  // Only an uploadChannel of exactly "nb" counts; text that is not JSON, a non-object or a
  // non-text channel throws, and getDemandProcess catches it.
  auto r = base::DB().QueryRow("SELECT props FROM device WHERE zorid = ?", {zorid});
  if (!r) return false;
  const sqlet::Value* props = r->Find("props");
  if (!props || props->IsNull()) return false;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*props->Text(), ec);
  if (ec) throw kelog::Error("device " + std::to_string(zorid) + " props: " + ec.message());
  if (v.is_null()) return false;
  if (!v.is_object()) throw kelog::Error("device " + std::to_string(zorid) + " props: not a JSON object");
  const boost::json::value* ch = v.get_object().if_contains("uploadChannel");
  if (!ch || ch->is_null()) return false;
  if (!ch->is_string()) throw kelog::Error("device " + std::to_string(zorid) + " props: uploadChannel is not a text");
  return ch->get_string() == "nb";
}

}  // namespace

std::string QueuedText(int64_t ahead) {
  std::string when = ahead == 0 ? std::string("明天") : std::to_string(ahead) + "天后";
  return "(您前面还有" + std::to_string(ahead) + "个等待点播,预计" + when + "触发)";
}

sys::TimePoint FetchedSince(const DemandRow& row) {
  // A demand_ts of 0 or below, or 9000000000 and above, counts as no check and falls back to
  // created; this also keeps values like INT64_MAX out of the time-point conversion.
  constexpr int64_t kLatestUnixSec = 9000000000;  // year 2255: later values are not a check's time
  if (row.demand_ts > 0 && row.demand_ts < kLatestUnixSec) return sys::TimePoint(std::chrono::seconds(row.demand_ts));
  return row.created;
}

std::string FetchedOrderText(sys::TimePoint since, sys::TimePoint now) {
  // Example: since 2024-05-01 10:00, now 2024-05-02 07:59:59. Elapsed from that day's midnight is
  // 115199 s, under 115200 (32 h), so the slot is day0+115200 = 2024-05-02 08. From 32 h on it
  // stays 2024-05-02 16 however late.
  int64_t day0 = LocalMidnight(since);
  int64_t elapsed = UnixSec(now) - day0;
  if (elapsed < 57600) return kWithinEightHoursText;
  int64_t slot;
  if (elapsed < 86400) {
    slot = day0 + 86400;  // next midnight
  } else if (elapsed < 115200) {
    slot = day0 + 115200;  // next day, 08:00
  } else {
    slot = day0 + 144000;  // next day, 16:00
  }
  return "(第一次回传失败,正在尝试第二次回传,预计" + LocalDateHour(slot) + "点前回传成功)";
}

std::string getDemandProcess(const DemandRow& row, const sys::Clock& clock) {
  std::string text;
  // Any type other than kHd, video included, reads video_state.
  int64_t state = row.type == ToInt(SyncKind::kHd) ? row.hd_state : row.video_state;
  // The catch logs a throw with no pairs (the default log file) and returns, so one bad request
  // doesn't stop the pass; text keeps whatever was assigned before the throw.
  kelog::Catch({}, [&] {
    switch (state) {
      case ToInt(SyncState::kQueued):
        text = QueuedText(QueuedAhead(row.created));
        break;
      case ToInt(SyncState::kFetching):
        // Any other order_issued (0, 4, ...) leaves the text empty.
        if (row.order_issued == ToInt(OrderIssued::kStationHolds)) {
          text = kOrderStoredText;
        } else if (row.order_issued == ToInt(OrderIssued::kCameraTook)) {
          text = FetchedOrderText(FetchedSince(row), clock.Now());
        }
        break;
      case ToInt(SyncState::kFailed):
        // The busy text is set before NarrowBand runs, so it survives when NarrowBand throws.
        text = kStationBusyText;
        if (NarrowBand(row.zorid)) text = kWeakSignalText;
        break;
      default:
        break;  // nothing requested, received or cancelled: no text
    }
  });
  return text;
}

void onDemandProcessPass(const WorkerEnv& env) {
  // All rows are read into requests before the first update is issued.
  std::vector<DemandRow> requests;
  sqlet::Rows rows = base::DB().Query(kSelectRequests);
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    DemandRow d;
    d.id = r.Str("id");
    d.zorid = r.Int("zorid");
    d.hd_state = r.Int("hd_state");
    d.video_state = r.Int("video_state");
    d.biotope = r.Str("biotope");
    d.order_issued = r.Int("order_issued");
    d.created = r.Time("created");
    d.demand_ts = r.Int("demand_ts");
    d.type = r.Int("type");
    requests.push_back(std::move(d));
    return true;
  });
  for (const DemandRow& d : requests) {
    if (d.type != ToInt(SyncKind::kHd) && d.type != ToInt(SyncKind::kVideo)) continue;
    // An empty text is written too, replacing any earlier msg.
    std::vector<sqlet::Record> update{{{"id", d.id}, {"type", d.type}, {"msg", getDemandProcess(d, env.clock)}}};
    sqlet::UpdateRows(base::DB(), "sync_resource_queue", update, {"id", "type"});
  }
}

std::unique_ptr<common::WorkerLoop> OnDemandProcessLoop(const WorkerEnv& env) {
  // A throwing pass is logged with the basename pair, and the loop backs off (1, 2, 4 s in the
  // database tests).
  return std::make_unique<common::WorkerLoop>(common::WorkerOptions{.name = "on_demand_proc", .log_pairs = {"basename", kBasename}},
                                      [env] {
                                        onDemandProcessPass(env);
                                        return common::PassResult::Good(kPassPause);
                                      },
                                      env.clock, env.sleeper);
}

void RunOnDemandProcess(const WorkerEnv& env, int64_t passes) { OnDemandProcessLoop(env)->Run(passes); }

void startOnDemandProcess() { common::StartWorker(common::group::kOndemand, OnDemandProcessLoop(RealWorkerEnv())); }

}  // namespace ondemand

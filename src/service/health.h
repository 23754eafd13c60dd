// The service's own state for operators: whether the database answers, whether every worker
// keeps its rhythm, and how long the work queues are. Read by /api/health and /metrics.
//
// Nothing here carries a secret, a file path or device data: counts, times and names of
// workers only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/worker.h"
#include "sys/clock.h"

namespace sqlet {
class Pool;
struct PoolOptions;
}  // namespace sqlet

namespace service {

// What /api/health and /metrics take from the configuration, built once at start-up.
struct OpsSettings {
  bool metrics_enabled = true;
  std::string metrics_token;  // empty: /metrics needs no token. Secret: never logged or shown
  std::string torv_path;      // drop directory whose *.meta files are counted
  std::string sensor_path;    // sensor drop directory, likewise
  // Opens a pool on the service's database with the given options; does not contact it.
  std::function<std::unique_ptr<sqlet::Pool>(const sqlet::PoolOptions&)> open_pool;
};

// How far past the pause its last good pass asked for a worker may be before it counts as
// stuck: room for a long pass (a large backlog, a slow upstream) and for the back-off steps
// of a short outage.
inline constexpr common::Millis kWorkerMargin{120000};

// Whether a loop finished a good pass within the pause its last good pass asked for plus
// margin, counted from that pass (or from the loop's start, or its return from standby, while
// it has none since). A loop that has not begun yet, or is standby, is on time.
bool WorkerOnTime(const common::WorkerStats& stats, int64_t now_ms, common::Millis margin = kWorkerMargin);

// Lengths of the work queues; nullopt when unknown (the database is down, a directory cannot
// be read).
struct QueueCounts {
  std::optional<int64_t> meta_files;         // *.meta files waiting in the drop directory
  std::optional<int64_t> sensor_files;       // sensor message files waiting
  std::optional<int64_t> openapi_pending;    // records still to be sent to partners
  std::optional<int64_t> downloads_pending;  // download packages not yet packed
  std::optional<int64_t> ondemand_open;      // on-demand requests queued or in progress
};

struct ProbeResult {
  bool db_ok = false;
  QueueCounts queues;
  int64_t at_ms = 0;  // when the probe ended
};

// Keeps the last probe and repeats it when it is older than ttl. One caller probes at a time;
// while it does, the others get the previous result at once (only the very first callers,
// with nothing to show yet, wait for the first probe). So a request never waits longer than
// one probe, whose own time-outs bound it. Thread-safe.
class HealthMonitor {
 public:
  using ProbeFn = std::function<ProbeResult()>;
  HealthMonitor(ProbeFn probe, const sys::Clock& clock, common::Millis ttl);
  ProbeResult Current();

 private:
  ProbeFn probe_;
  const sys::Clock& clock_;
  const common::Millis ttl_;
  std::mutex probe_mu_;               // held by the one caller that probes
  std::mutex mu_;                     // guards last_
  std::optional<ProbeResult> last_;
};

// Probes the database (one statement of three indexed COUNTs, on a pool of its own with short
// time-outs) and counts the files waiting in the drop and sensor directories.
ProbeResult ProbeService(const OpsSettings& settings);

// The reply of /api/health: 200 with status "ok", or 503 with status "degraded" and the failing
// parts named in "failing" ("db", "worker:<name>").
struct HealthReply {
  int status = 200;
  std::string body;
};
HealthReply BuildHealthReply(const ProbeResult& probe, const std::vector<const common::WorkerLoop*>& workers,
                             int64_t now_ms, const std::string& version);

// A monitor of the service, probing with ProbeService(settings) every few seconds.
std::shared_ptr<HealthMonitor> MakeServiceHealth(const OpsSettings& settings);

}  // namespace service

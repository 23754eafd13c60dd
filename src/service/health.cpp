#include "service/health.h"

#include <dirent.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/store.h"
#include "kelog/kelog.h"
#include "ruta/json.h"
#include "sqlet/sqlet.h"

namespace service {

namespace {

// How long a probe result is served before the next caller probes again.
constexpr common::Millis kProbeTtl{5000};

// One statement, three counts, each a range of the `status` index of its table.
constexpr const char* kQueueCountsSql =
    "SELECT (SELECT COUNT(*) FROM openapi_data WHERE status IN (1,2)) AS openapi_pending, "
    "(SELECT COUNT(*) FROM download_log WHERE status IN (0,1)) AS downloads_pending, "
    "(SELECT COUNT(*) FROM sync_resource_queue WHERE status IN (0,1)) AS ondemand_open";

// The entries of dir whose names end in suffix; nullopt when dir cannot be read.
std::optional<int64_t> CountFiles(const std::string& dir, std::string_view suffix) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return std::nullopt;
  int64_t n = 0;
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() > suffix.size() && name.ends_with(suffix)) ++n;
  }
  ::closedir(d);
  return n;
}

boost::json::value OptionalCount(const std::optional<int64_t>& n) {
  return n ? boost::json::value(*n) : boost::json::value(nullptr);
}

}  // namespace

bool WorkerOnTime(const common::WorkerStats& stats, int64_t now_ms, common::Millis margin) {
  if (stats.standby.load(std::memory_order_relaxed)) return true;
  const int64_t started = stats.started_ms.load(std::memory_order_relaxed);
  if (started == 0) return true;
  const int64_t good = stats.last_good_ms.load(std::memory_order_relaxed);
  // A loop back from standby is timed from its return while it has no good pass since.
  const int64_t resumed = stats.resumed_ms.load(std::memory_order_relaxed);
  const bool good_since = good != 0 && good >= resumed;
  const int64_t from = good_since ? good : std::max(started, resumed);
  const int64_t pause = good_since ? stats.good_pause_ms.load(std::memory_order_relaxed) : 0;
  return now_ms - from <= pause + margin.count();
}

HealthMonitor::HealthMonitor(ProbeFn probe, const sys::Clock& clock, common::Millis ttl)
    : probe_(std::move(probe)), clock_(clock), ttl_(ttl) {}

ProbeResult HealthMonitor::Current() {
  auto fresh = [&](const ProbeResult& r) { return clock_.NowMs() - r.at_ms < ttl_.count(); };
  {
    std::lock_guard lock(mu_);
    if (last_ && fresh(*last_)) return *last_;
  }
  std::unique_lock probing(probe_mu_, std::try_to_lock);
  if (!probing.owns_lock()) {
    {
      std::lock_guard lock(mu_);
      if (last_) return *last_;  // someone is probing: the previous result will do
    }
    probing.lock();  // nothing to show yet: wait for the first probe
  }
  {
    std::lock_guard lock(mu_);
    if (last_ && fresh(*last_)) return *last_;  // probed by the caller we waited for
  }
  ProbeResult r = probe_();
  r.at_ms = clock_.NowMs();
  std::lock_guard lock(mu_);
  last_ = r;
  return r;
}

ProbeResult ProbeService(const OpsSettings& settings) {
  // A pool of one connection with short time-outs, so that a database that stopped answering
  // costs a probe seconds, not the minute of the shared pool. Never the shared pool: when it
  // is exhausted by stuck handlers, the probe must still get its answer.
  static std::unique_ptr<sqlet::Pool> pool = [&] {
    sqlet::PoolOptions o;
    o.max_open = 1;
    o.max_idle = 1;
    o.connect_timeout = std::chrono::seconds(2);
    o.read_timeout = std::chrono::seconds(2);
    o.write_timeout = std::chrono::seconds(2);
    o.acquire_timeout = std::chrono::milliseconds(2000);
    return settings.open_pool(o);
  }();
  static bool was_ok = true;  // only the probing caller (HealthMonitor) touches it

  ProbeResult r;
  r.queues.meta_files = CountFiles(settings.torv_path, ".meta");
  r.queues.sensor_files = CountFiles(settings.sensor_path, ".meta");
  try {
    std::optional<sqlet::Record> row = pool->QueryRow(kQueueCountsSql);
    if (!row) throw kelog::Error("no row");
    r.db_ok = true;
    r.queues.openapi_pending = row->Int("openapi_pending");
    r.queues.downloads_pending = row->Int("downloads_pending");
    r.queues.ondemand_open = row->Int("ondemand_open");
  } catch (const std::exception& e) {
    // Logged when the state changes, not at every probe of an outage.
    if (was_ok) kelog::Log("health: database check failed: {{err}}", {"err", std::string(e.what())});
  }
  if (r.db_ok && !was_ok) kelog::Log("health: database answers again", {});
  was_ok = r.db_ok;
  return r;
}

HealthReply BuildHealthReply(const ProbeResult& probe, const std::vector<const common::WorkerLoop*>& workers,
                             int64_t now_ms, const std::string& version) {
  boost::json::array failing;
  if (!probe.db_ok) failing.emplace_back("db");

  std::vector<const common::WorkerLoop*> sorted = workers;
  std::sort(sorted.begin(), sorted.end(), [](const common::WorkerLoop* a, const common::WorkerLoop* b) { return a->Name() < b->Name(); });
  boost::json::object ws;
  for (const common::WorkerLoop* w : sorted) {
    const common::WorkerStats& st = w->Stats();
    const bool on_time = WorkerOnTime(st, now_ms);
    if (!on_time) failing.emplace_back("worker:" + w->Name());
    const int64_t last = st.last_pass_ms.load(std::memory_order_relaxed);
    boost::json::object o;
    o["ok"] = on_time;
    o["last_pass_s"] = last ? boost::json::value(std::max<int64_t>(0, (now_ms - last) / 1000)) : boost::json::value(nullptr);
    o["failures"] = st.failures.load(std::memory_order_relaxed);
    o["standby"] = st.standby.load(std::memory_order_relaxed);  // another instance runs its group
    ws[w->Name()] = std::move(o);
  }

  boost::json::object q;
  q["meta_files"] = OptionalCount(probe.queues.meta_files);
  q["sensor_files"] = OptionalCount(probe.queues.sensor_files);
  q["openapi_pending"] = OptionalCount(probe.queues.openapi_pending);
  q["downloads_pending"] = OptionalCount(probe.queues.downloads_pending);
  q["ondemand_open"] = OptionalCount(probe.queues.ondemand_open);

  const bool ok = failing.empty();
  boost::json::object body;
  body["status"] = ok ? "ok" : "degraded";
  body["failing"] = std::move(failing);
  body["db"] = probe.db_ok ? "ok" : "down";
  body["workers"] = std::move(ws);
  body["queues"] = std::move(q);
  body["version"] = version;
  return HealthReply{ok ? 200 : 503, ruta::WriteJson(body, ruta::kReplyJson)};
}

std::shared_ptr<HealthMonitor> MakeServiceHealth(const OpsSettings& settings) {
  return std::make_shared<HealthMonitor>([settings] { return ProbeService(settings); }, sys::RealClock(), kProbeTtl);
}

}  // namespace service

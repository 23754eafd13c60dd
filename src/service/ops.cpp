/*
 * Serves the operators' health and metrics endpoints and builds their content. RegisterOps creates
 * one health monitor that both handlers share. /api/health cuts its reply down to the bare status
 * unless the caller is a direct loopback client or holds a valid login token. /metrics checks, in
 * this order, whether it is enabled, where the caller is, the bearer token and the method. It then
 * assembles Prometheus text from the HTTP counters, the pool, the monitor's last probe, the
 * workers and process figures reread from /proc on each scrape.
 */
#include "service/ops.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/store.h"
#include "base/tokens.h"
#include "http/metrics.h"
#include "http/mux.h"
#include "http/outbound.h"
#include "ruta/json.h"
#include "service/version.h"
#include "sqlet/pool.h"
#include "sys/crypto.h"

namespace service {

namespace {

// to_chars without a format writes the shortest text that reads back as the same double; 400 bytes
// is ample for any value.
std::string Num(double v) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// Appends one metric family: its HELP and TYPE lines, then the samples given as
// "{labels} value" (or " value" for an unlabelled one).
void Family(std::string& o, const char* name, const char* type, const char* help,
            const std::vector<std::string>& samples) {
  // For example, name "x", type "gauge", help "h" and samples {" 1"} append "# HELP x h\n# TYPE x
  // gauge\nx 1\n".
  o += "# HELP ";
  o += name;
  o += ' ';
  o += help;
  o += "\n# TYPE ";
  o += name;
  o += ' ';
  o += type;
  o += '\n';
  for (const std::string& s : samples) {
    o += name;
    o += s;
    o += '\n';
  }
}

// The leading blank separates the metric name, or its label set, from the value.
std::string One(double v) { return " " + Num(v); }
std::string One(int64_t v) { return " " + std::to_string(v); }

// Reads /proc/stat as whitespace-separated tokens until "btime" and skips the rest of each other
// line (up to 4096 characters). It returns 0 when the key or the file is missing, and the start
// time is then only seconds after boot.
double BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  double v = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> v;
      return v;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

bool TokenAccepted(const http::Request& r, const std::string& token) {
  // With no token configured every request passes here; the /metrics handler has already limited
  // that case to direct loopback clients.
  if (token.empty()) return true;
  const std::string auth = r.header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // Requires the exact case-sensitive prefix "Bearer " followed by at least one character.
  if (auth.size() <= kBearer.size() || auth.compare(0, kBearer.size(), kBearer) != 0) return false;
  // Compared as digests: equal lengths, so neither the position of a difference nor the
  // token's length shows in the time taken.
  return sys::ConstantTimeEqual(sys::Md5Hex(auth.substr(kBearer.size())), sys::Md5Hex(token));
}

// The token of a request for the health detail: `t` of the query, else a bearer token.
std::string RequestToken(const http::Request& r) {
  // The first value of `t` wins; an empty `t` falls through to the Authorization header.
  const http::Values q = r.Query();
  if (auto it = q.find("t"); it != q.end() && !it->second.empty() && !it->second.front().empty()) {
    return it->second.front();
  }
  const std::string auth = r.header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  return auth.size() > kBearer.size() && auth.compare(0, kBearer.size(), kBearer) == 0 ? auth.substr(kBearer.size())
                                                                                         : "";
}

bool ValidLoginToken(const http::Request& r) {
  const std::string t = RequestToken(r);
  if (t.empty()) return false;
  try {
    // A token counts as valid when it maps to a non-empty user.
    return !base::TokenUser(t).empty();
  } catch (const std::exception&) {
    return false;  // cannot be checked now (the database): no detail
  }
}

bool MethodAllowed(http::Response& w, const http::Request& r) {
  // HEAD is accepted along with GET; any other method gets 405 with an Allow header listing both.
  if (r.method == "GET" || r.method == "HEAD") return true;
  w.Header().Set("Allow", "GET, HEAD");
  http::Error(w, "method not allowed", 405);
  return false;
}

}  // namespace

bool DirectLoopback(const http::Request& r) {
  // Any relay header disqualifies the request, even when the peer itself is loopback.
  if (r.header.Has("Forwarded") || r.header.Has("X-Forwarded-For")) return false;
  std::string host = r.remote_addr;
  // "[::1]:5000" becomes "::1"; a missing closing bracket leaves an empty host, which is not
  // classed as loopback.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    host = close == std::string::npos ? "" : host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  const std::optional<http::AddressClass> c = http::ClassifyAddress(host);
  return c && *c == http::AddressClass::kLoopback;
}

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  // statm counts pages, so resident pages are scaled by the page size: for example, 2500 pages of
  // 4096 bytes give 10,240,000 bytes.
  const long page = ::sysconf(_SC_PAGESIZE);
  {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    if (statm >> size >> resident) f.resident_bytes = resident * page;
  }
  struct rusage ru {};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    // User and system time are added separately for whole seconds and for microseconds, then
    // combined.
    f.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int64_t n = 0;
    while (const struct dirent* e = ::readdir(d)) {
      // Skips the "." and ".." entries.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    f.open_fds = n - 1;  // the directory being read is one of them
  }
  struct rlimit rl {};
  // The soft limit, the one that applies to this process now.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) f.max_fds = static_cast<int64_t>(rl.rlim_cur);
  {
    // Field 22 of /proc/self/stat: start time in clock ticks after boot. The name (field 2)
    // may hold blanks, so fields are counted from its closing parenthesis.
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close != std::string::npos) {
      // Skipping ")" and the blank after it starts the stream at field 3, the state.
      std::istringstream rest(text.substr(close + 2));
      std::string field;
      // Counts fields 3 to 22. The value of field 22 is in ticks and is divided by CLK_TCK, so
      // 12345 ticks at 100 per second are 123.45 s after boot, added to the boot time.
      for (int i = 3; i <= 22 && (rest >> field); ++i) {
        if (i == 22) f.start_time_seconds = BootTimeSeconds() + std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
      }
    }
  }
  return f;
}

std::string MetricsText(const http::HttpMetrics& http, const ProbeResult& probe,
                        const std::vector<const common::WorkerLoop*>& workers, const sqlet::PoolStats* pool,
                        const ProcessFigures& process, int64_t now_ms, const std::string& version) {
  std::string o;
  // Reserved ahead so that appending many families seldom regrows the buffer.
  o.reserve(16384);
  http.WriteText(&o);

  // Without a pool the four pool families are left out entirely, while ranvel_db_up is always
  // written.
  if (pool) {
    Family(o, "ranvel_db_pool_open_connections", "gauge", "Database connections in use, idle or being opened.",
           {One(int64_t{pool->open})});
    Family(o, "ranvel_db_pool_idle_connections", "gauge", "Idle database connections kept for reuse.",
           {One(int64_t{pool->idle})});
    Family(o, "ranvel_db_pool_max_open_connections", "gauge", "Limit of open database connections.",
           {One(int64_t{pool->max_open})});
    Family(o, "ranvel_db_pool_waits_total", "counter",
           "Statements that waited for a connection because all were in use.", {One(pool->waits)});
  }
  Family(o, "ranvel_db_up", "gauge", "Whether the database answered the last health probe.",
         {One(int64_t{probe.db_ok ? 1 : 0})});

  // Builds one sample per worker, labelled with its escaped name, with the value taken from the
  // given function.
  auto per_worker = [&](auto value) {
    std::vector<std::string> s;
    for (const common::WorkerLoop* w : workers) s.push_back("{worker=\"" + http::EscapeLabel(w->Name()) + "\"}" + value(*w));
    return s;
  };
  Family(o, "ranvel_worker_passes_total", "counter", "Passes a worker ran, good or failed.",
         per_worker([](const common::WorkerLoop& w) { return One(w.Stats().passes.load()); }));
  Family(o, "ranvel_worker_failures_total", "counter", "Failed passes of a worker.",
         per_worker([](const common::WorkerLoop& w) { return One(w.Stats().failures.load()); }));
  Family(o, "ranvel_worker_items_total", "counter", "Inputs (files, records) a worker handled.",
         per_worker([](const common::WorkerLoop& w) { return One(w.Stats().items.load()); }));
  Family(o, "ranvel_worker_last_pass_timestamp_seconds", "gauge",
         "Unix time at the end of a worker's last pass (0: none yet).",
         per_worker([](const common::WorkerLoop& w) { return One(static_cast<double>(w.Stats().last_pass_ms.load()) / 1000); }));
  Family(o, "ranvel_worker_last_good_pass_timestamp_seconds", "gauge",
         "Unix time at the end of a worker's last good pass (0: none yet).",
         per_worker([](const common::WorkerLoop& w) { return One(static_cast<double>(w.Stats().last_good_ms.load()) / 1000); }));
  Family(o, "ranvel_worker_up", "gauge", "Whether a worker finished a good pass within its expected period.",
         per_worker([now_ms](const common::WorkerLoop& w) { return One(int64_t{WorkerOnTime(w.Stats(), now_ms) ? 1 : 0}); }));

  std::vector<std::string> queues;
  // A queue whose count the probe did not get is left out, so the family can end up with HELP and
  // TYPE lines only.
  auto queue = [&](const char* name, const std::optional<int64_t>& n) {
    if (n) queues.push_back(std::string("{queue=\"") + name + "\"}" + One(*n));
  };
  queue("meta_files", probe.queues.meta_files);
  queue("sensor_files", probe.queues.sensor_files);
  queue("openapi_pending", probe.queues.openapi_pending);
  queue("downloads_pending", probe.queues.downloads_pending);
  queue("ondemand_open", probe.queues.ondemand_open);
  Family(o, "ranvel_queue_items", "gauge", "Work waiting, by queue (as of the last health probe).", queues);

  Family(o, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", {One(process.resident_bytes)});
  Family(o, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
         {One(process.cpu_seconds)});
  Family(o, "process_open_fds", "gauge", "Number of open file descriptors.", {One(process.open_fds)});
  Family(o, "process_max_fds", "gauge", "Maximum number of open file descriptors.", {One(process.max_fds)});
  Family(o, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
         {One(process.start_time_seconds)});
  Family(o, "ranvel_build_info", "gauge", "The running build; always 1.",
         {"{version=\"" + http::EscapeLabel(version) + "\"} 1"});
  return o;
}

void RegisterOps(http::ServeMux& mux, const OpsSettings& settings) {
  // One monitor for both endpoints, so that they show the same probe.
  std::shared_ptr<HealthMonitor> health = MakeServiceHealth(settings);
  mux.Handle("/api/health", [health](http::Response& w, http::Request& r) {
    if (!MethodAllowed(w, r)) return;
    // The full reply is built first; its status code is kept even when its body is replaced below.
    HealthReply reply = BuildHealthReply(health->Current(), common::Workers(), sys::RealClock().NowMs(), VersionLine());
    // Loopback is tested first, so local callers never trigger the database lookup of the login
    // token.
    if (!DirectLoopback(r) && !ValidLoginToken(r)) {
      // The state alone: which parts fail, the queues and the version are for operators.
      boost::json::object only;
      // Any status other than 200 is reported as "degraded".
      only["status"] = reply.status == 200 ? "ok" : "degraded";
      reply.body = ruta::WriteJson(only, ruta::kReplyJson);
    }
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(reply.status);
    w.Write(reply.body);
  });
  // mux is captured by reference for its HTTP counters, so it must outlive this handler.
  mux.Handle("/metrics", [&mux, settings, health](http::Response& w, http::Request& r) {
    if (!settings.metrics_enabled) {
      // A disabled endpoint answers 404, as if it did not exist.
      http::NotFound(w, r);
      return;
    }
    // With no token configured, only direct loopback clients get past this point; with a token,
    // loopback clients must present it too.
    if (settings.metrics_token.empty() && !DirectLoopback(r)) {
      http::Error(w, "forbidden: /metrics answers loopback clients only unless metrics.token is set", 403);
      return;
    }
    if (!TokenAccepted(r, settings.metrics_token)) {
      w.Header().Set("WWW-Authenticate", "Bearer");
      http::Error(w, "unauthorized", 401);
      return;
    }
    // The method is checked after access, so callers who are not admitted get 403 or 401 rather
    // than 405.
    if (!MethodAllowed(w, r)) return;
    sqlet::PoolStats pool;
    const sqlet::PoolStats* pool_ptr = nullptr;
    try {
      // The pool's figures are copied into a local variable; pool_ptr stays null when DB() throws.
      pool = base::DB().Stats();
      pool_ptr = &pool;
    } catch (const std::exception&) {
      // No shared pool (the database was never set up): its figures are left out.
    }
    std::string text = MetricsText(mux.Metrics(), health->Current(), common::Workers(), pool_ptr,
                                   ReadProcessFigures(), sys::RealClock().NowMs(), VersionLine());
    // The content type of the Prometheus text exposition format 0.0.4.
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    w.Write(text);
  });
}

}  // namespace service

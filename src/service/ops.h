// Endpoints for operators: GET /api/health (no token) and GET /metrics (Prometheus text format
// 0.0.4; off with metrics.enabled: false, behind a bearer token with metrics.token).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/health.h"

namespace http {
class HttpMetrics;
struct Request;
class ServeMux;
}  // namespace http

namespace sqlet {
struct PoolStats;
}

namespace service {

// Figures of the process itself, read from /proc and getrusage.
struct ProcessFigures {
  int64_t resident_bytes = 0;
  double cpu_seconds = 0;
  int64_t open_fds = 0;
  int64_t max_fds = 0;
  double start_time_seconds = 0;  // unix time
};
ProcessFigures ReadProcessFigures();

// Everything /metrics shows, as text. Pool figures are left out when pool is null.
std::string MetricsText(const http::HttpMetrics& http, const ProbeResult& probe,
                        const std::vector<const common::WorkerLoop*>& workers, const sqlet::PoolStats* pool,
                        const ProcessFigures& process, int64_t now_ms, const std::string& version);

// Whether the request comes straight from this host: its peer is a loopback address and it
// carries neither Forwarded nor X-Forwarded-For (a proxy on this host relays others' requests,
// so such a request is never taken for a local one).
bool DirectLoopback(const http::Request& r);

// Registers both endpoints on mux with their settings:
//  - /api/health answers everyone with its status (200 "ok" or 503 "degraded"); the detail
//    (failing parts, workers, queues, version) only to a direct loopback client or one with a
//    valid login token (`t` in the query, or Authorization: Bearer);
//  - /metrics, without metrics.token, only to direct loopback clients (403 for others); with
//    it, to anyone with Authorization: Bearer <metrics.token> (401 otherwise), loopback too.
void RegisterOps(http::ServeMux& mux, const OpsSettings& settings);

}  // namespace service

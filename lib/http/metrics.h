// Request counters of a router: per route, answers by status class and a latency histogram
// with fixed buckets, plus the number of requests in progress.
//
// Recording is lock-free: every route gets its counters when it is registered, so the request
// path only bumps relaxed atomics (no map lookup, no allocation, no lock). Readers (the metrics
// page) may see a request counted in one series and not yet in another; each series on its own
// only grows.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class Response;

// Upper bounds of the latency buckets, in seconds; a last bucket (+Inf) takes the rest.
inline constexpr std::array<double, 12> kLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                          0.05,   0.1,   0.25,   0.5,   1,    5};

// The counters of one route. Address stable for the life of its HttpMetrics.
struct RouteCounters {
  explicit RouteCounters(std::string label) : route(std::move(label)) {}
  const std::string route;                   // label value: the pattern without its trailing "/"
  std::array<std::atomic<uint64_t>, 5> by_class{};  // answers with status 1xx .. 5xx
  // Answers per latency bucket (not cumulative): [i] counts durations <= kLatencyBounds[i]
  // and > the bound before; the last entry counts the ones above every bound.
  std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> buckets{};
  std::atomic<uint64_t> sum_ns{0};  // total duration of the answers counted
};

class HttpMetrics {
 public:
  HttpMetrics();
  HttpMetrics(const HttpMetrics&) = delete;
  HttpMetrics& operator=(const HttpMetrics&) = delete;

  // The counters of the route registered as pattern ("/api/x" and "/api/x/" share one set,
  // labelled "/api/x"). Creates them on first use; takes a lock: call at registration.
  RouteCounters* ForPattern(std::string_view pattern);
  // Counters of the router's own answers (redirects, 404, 400), labelled "unmatched".
  RouteCounters* Unmatched() { return unmatched_; }

  // Counts one answer. Lock-free and allocation-free; safe from any thread. A status outside
  // 100..599 counts as 5xx.
  static void Record(RouteCounters& rc, int status, std::chrono::nanoseconds took) noexcept;

  std::atomic<int64_t> in_flight{0};  // requests being handled now

  // Appends the Prometheus text (format 0.0.4) of these counters: ranvel_http_requests_total
  // {route,code}, ranvel_http_request_duration_seconds {route} and
  // ranvel_http_requests_in_flight. Routes without traffic are left out.
  void WriteText(std::string* out) const;

 private:
  mutable std::mutex mu_;                // guards routes_ and by_label_ growth
  std::deque<RouteCounters> routes_;     // never shrinks, so element addresses stay valid
  RouteCounters* unmatched_ = nullptr;
};

// Times one request on the calling thread: counts it in flight from construction; on
// destruction records it under the route set with Route() (Unmatched() when none) with the
// response's status, or 500 when the handler is throwing.
class RequestRecorder {
 public:
  RequestRecorder(HttpMetrics& metrics, const Response& w) noexcept;
  ~RequestRecorder();
  RequestRecorder(const RequestRecorder&) = delete;
  RequestRecorder& operator=(const RequestRecorder&) = delete;
  void Route(RouteCounters* rc) noexcept { route_ = rc; }

 private:
  HttpMetrics& metrics_;
  const Response& w_;
  RouteCounters* route_ = nullptr;
  int exceptions_;
  std::chrono::steady_clock::time_point start_;
};

// A label value with \, " and line feeds escaped as the text format wants.
std::string EscapeLabel(std::string_view v);

}  // namespace http

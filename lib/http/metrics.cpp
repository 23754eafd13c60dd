/*
 * Keeps per-route request counters and renders them as Prometheus text. HttpMetrics owns a deque
 * of RouteCounters and hands out stable pointers to them through ForPattern at registration time.
 * A RequestRecorder lives across one request: it raises in_flight when constructed and, when
 * destroyed, passes its route to the static Record, or the unmatched counters if no route was set.
 * WriteText takes the lock only to snapshot the route list and reads the atomics afterwards.
 */
#include "http/metrics.h"

#include <charconv>
#include <exception>

#include "http/message.h"

namespace http {

namespace {

// Indexed by status / 100 - 1, so 404 goes to "4xx" at index 3.
constexpr std::string_view kClasses[5] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

// Shortest text that reads back as v: plain decimals for bucket bounds ("0.0005", "1"), either
// form for sums ("2.5e-07").
std::string FormatDouble(double v, std::chars_format fmt = std::chars_format::general) {
  // to_chars without a precision writes the shortest round-trip form, and in fixed notation that
  // can run to hundreds of characters, hence the size.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, res.ptr);
}

std::string RouteLabel(std::string_view pattern) {
  // One trailing slash is dropped, but "/" itself is kept whole, so the root route keeps a
  // non-empty label.
  if (pattern.size() > 1 && pattern.back() == '/') pattern.remove_suffix(1);
  return std::string(pattern);
}

}  // namespace

// Maps each byte on its own, so a\b"c becomes a\\b\"c; all other bytes, non-ASCII included, are
// copied.
std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// The unmatched counters are the first deque element; growing a deque at its end keeps this
// reference valid.
HttpMetrics::HttpMetrics() { unmatched_ = &routes_.emplace_back("unmatched"); }

RouteCounters* HttpMetrics::ForPattern(std::string_view pattern) {
  std::string label = RouteLabel(pattern);
  std::lock_guard lock(mu_);
  for (RouteCounters& rc : routes_) {
    // The unmatched entry is skipped, so a route whose label is "unmatched" gets counters of its
    // own.
    if (rc.route == label && &rc != unmatched_) return &rc;
  }
  // Reached on the first use of a label. "/api/x" and "/api/x/" land on the same entry because the
  // label is computed before the search.
  return &routes_.emplace_back(std::move(label));
}

void HttpMetrics::Record(RouteCounters& rc, int status, std::chrono::nanoseconds took) noexcept {
  // Out-of-range statuses such as 0 or 600 go to index 4, the 5xx class.
  const int cls = status >= 100 && status <= 599 ? status / 100 - 1 : 4;
  rc.by_class[cls].fetch_add(1, std::memory_order_relaxed);
  const double s = std::chrono::duration<double>(took).count();
  size_t b = 0;
  while (b < kLatencyBounds.size() && s > kLatencyBounds[b]) ++b;
  rc.buckets[b].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds nothing to the sum.
  rc.sum_ns.fetch_add(took.count() > 0 ? static_cast<uint64_t>(took.count()) : 0, std::memory_order_relaxed);
}

void HttpMetrics::WriteText(std::string* out) const {
  // Copy the list of routes under the lock; the counters themselves are read lock-free.
  std::vector<const RouteCounters*> routes;
  {
    std::lock_guard lock(mu_);
    // The pointers stay valid after the lock is released, because the deque never shrinks and
    // growth at its end does not move elements.
    for (const RouteCounters& rc : routes_) routes.push_back(&rc);
  }
  std::string& o = *out;
  o += "# HELP ranvel_http_requests_total HTTP requests answered, by route and status class.\n";
  o += "# TYPE ranvel_http_requests_total counter\n";
  for (const RouteCounters* rc : routes) {
    const std::string route = EscapeLabel(rc->route);
    for (size_t c = 0; c < std::size(kClasses); ++c) {
      const uint64_t n = rc->by_class[c].load(std::memory_order_relaxed);
      // Classes with no answers are left out.
      if (n == 0) continue;
      o += "ranvel_http_requests_total{route=\"" + route + "\",code=\"" + std::string(kClasses[c]) + "\"} " +
           std::to_string(n) + "\n";
    }
  }
  o += "# HELP ranvel_http_request_duration_seconds Time from routing a request to its handler's return.\n";
  o += "# TYPE ranvel_http_request_duration_seconds histogram\n";
  for (const RouteCounters* rc : routes) {
    // Each bucket is loaded once, so a route's cumulative series, +Inf line and _count agree even
    // while requests are still being recorded.
    uint64_t counts[kLatencyBounds.size() + 1];
    uint64_t total = 0;
    for (size_t b = 0; b < rc->buckets.size(); ++b) {
      counts[b] = rc->buckets[b].load(std::memory_order_relaxed);
      total += counts[b];
    }
    // A route with no timed requests emits no histogram lines at all.
    if (total == 0) continue;
    const std::string prefix = "ranvel_http_request_duration_seconds_bucket{route=\"" + EscapeLabel(rc->route) + "\",le=\"";
    uint64_t cumulative = 0;
    for (size_t b = 0; b < kLatencyBounds.size(); ++b) {
      cumulative += counts[b];
      // Fixed notation renders bounds like 0.0005 without an exponent; each line carries the
      // running total up to that bound.
      o += prefix + FormatDouble(kLatencyBounds[b], std::chars_format::fixed) + "\"} " + std::to_string(cumulative) + "\n";
    }
    o += prefix + "+Inf\"} " + std::to_string(total) + "\n";
    // Converts nanoseconds to seconds for the _sum line.
    const double sum = static_cast<double>(rc->sum_ns.load(std::memory_order_relaxed)) / 1e9;
    o += "ranvel_http_request_duration_seconds_sum{route=\"" + EscapeLabel(rc->route) + "\"} " + FormatDouble(sum) + "\n";
    o += "ranvel_http_request_duration_seconds_count{route=\"" + EscapeLabel(rc->route) + "\"} " +
         std::to_string(total) + "\n";
  }
  o += "# HELP ranvel_http_requests_in_flight HTTP requests being handled now.\n";
  o += "# TYPE ranvel_http_requests_in_flight gauge\n";
  o += "ranvel_http_requests_in_flight " + std::to_string(in_flight.load(std::memory_order_relaxed)) + "\n";
}

// Stores how many exceptions are already in flight, so the destructor can tell a throw after
// construction from one that was already unwinding. The metrics and w must outlive the recorder.
RequestRecorder::RequestRecorder(HttpMetrics& metrics, const Response& w) noexcept
    : metrics_(metrics), w_(w), exceptions_(std::uncaught_exceptions()), start_(std::chrono::steady_clock::now()) {
  metrics_.in_flight.fetch_add(1, std::memory_order_relaxed);
}

RequestRecorder::~RequestRecorder() {
  const auto took = std::chrono::steady_clock::now() - start_;
  // More uncaught exceptions than at construction means the handler is throwing, so the answer
  // counts as 500 whatever status was set.
  const int status = std::uncaught_exceptions() > exceptions_ ? 500 : w_.Status();
  HttpMetrics::Record(route_ ? *route_ : *metrics_.Unmatched(), status, took);
  metrics_.in_flight.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace http

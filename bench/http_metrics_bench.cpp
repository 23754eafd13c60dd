// Cost of counting one request: the recorder alone (in-flight gauge, two clock reads, status
// class, bucket, sum) against the router's whole dispatch of a trivial handler, which
// includes it. Ratios in one run are the figures to compare.
//
//   ninja -C build http_metrics_bench && build/bench/http_metrics_bench
#include <benchmark/benchmark.h>

#include <chrono>

#include "http/message.h"
#include "http/metrics.h"
#include "http/mux.h"

namespace {

// The counting step alone, with a duration given.
void BM_Record(benchmark::State& state) {
  static http::HttpMetrics metrics;
  http::RouteCounters* rc = metrics.ForPattern("/api/ui/device");
  int64_t i = 0;
  for (auto _ : state) {
    http::HttpMetrics::Record(*rc, 200, std::chrono::nanoseconds(1000 + (i++ & 0xffff) * 64));
  }
}
BENCHMARK(BM_Record)->Threads(1)->Threads(2);

// What the router adds per request: recorder construction and destruction around nothing.
void BM_RecorderScope(benchmark::State& state) {
  static http::HttpMetrics metrics;
  http::RouteCounters* rc = metrics.ForPattern("/api/ui/device");
  http::Response w;
  for (auto _ : state) {
    http::RequestRecorder rec(metrics, w);
    rec.Route(rc);
    benchmark::DoNotOptimize(&rec);
  }
}
BENCHMARK(BM_RecorderScope)->Threads(1)->Threads(2);

// Anchor: the router finding an exact route among a service's worth and calling its handler
// (recording included).
void BM_MuxDispatch(benchmark::State& state) {
  static http::ServeMux* mux = [] {
    auto* m = new http::ServeMux;
    for (const char* p : {"/api/login", "/api/ui/menu", "/api/ui/device", "/api/ui/ircamera", "/api/ui/sensor",
                          "/api/ui/download", "/api/resource/", "/web/", "/admin/"}) {
      m->Handle(p, [](http::Response& w, http::Request&) { w.WriteHeader(204); });
    }
    return m;
  }();
  http::Request r;
  r.method = "GET";
  if (!r.SetTarget("/api/ui/device?t=x&page=1")) state.SkipWithError("bad target");
  r.header.Add("Host", "localhost:8080");
  for (auto _ : state) {
    http::Response w;
    mux->ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.Status());
  }
}
BENCHMARK(BM_MuxDispatch)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();

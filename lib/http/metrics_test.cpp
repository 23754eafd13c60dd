/*
 * Tests for HttpMetrics alone and as used by ServeMux. Requests are recorded either through
 * HttpMetrics::Record on the counters that ForPattern returns, or by serving requests through a
 * mux. The result is rendered with WriteText and read back into a map from series to value. The
 * checks cover status classes, cumulative duration buckets, pattern sharing, label escaping,
 * counting across threads, and which route each mux answer is counted under.
 */
#include "http/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "http/metrics_testing.h"
#include "http/mux.h"

namespace http {
namespace {

using std::chrono::nanoseconds;

// A series looked up through operator[] on the returned map reads as 0 when absent, and the checks
// for missing counts rely on that.
std::map<std::string, double> Samples(const std::string& text) { return http_testing::ExpositionSamples(text); }

std::string Text(const HttpMetrics& m) {
  std::string s;
  m.WriteText(&s);
  return s;
}

// le is matched as text, so it must be spelled exactly as the exposition writes the bound, such as
// "0.0005" or "+Inf".
std::string Bucket(const std::string& route, const std::string& le) {
  return "ranvel_http_request_duration_seconds_bucket{route=\"" + route + "\",le=\"" + le + "\"}";
}

// Cases are recorded one at a time and the whole exposition is re-read after each, so every bucket
// must equal the running count of cases whose duration is at most its bound.
TEST(HttpMetrics, StatusClassesAndBucketBoundsAreCumulative) {
  HttpMetrics m;
  RouteCounters& rc = *m.ForPattern("/api/x");
  struct Case {
    int status;
    nanoseconds took;
    const char* code;
    const char* first_le;  // smallest bucket bound that counts it
  };
  // 3'000'000 ns is 0.003 s, above 0.0025, so it first counts at 0.005. 7 s is above the largest
  // finite bound of 5 and lands only in +Inf.
  const Case cases[] = {
      {200, nanoseconds(0), "2xx", "0.0005"},
      {204, nanoseconds(500'000), "2xx", "0.0005"},  // a bound is inclusive
      {301, nanoseconds(500'001), "3xx", "0.001"},
      {404, nanoseconds(3'000'000), "4xx", "0.005"},
      {101, nanoseconds(1'000'000'000), "1xx", "1"},
      {503, nanoseconds(7'000'000'000), "5xx", "+Inf"},
      {0, nanoseconds(1), "5xx", "0.0005"},    // a status outside 100..599 is a server fault
      {999, nanoseconds(1), "5xx", "0.0005"},
  };
  const std::vector<std::string> les = {"0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05",
                                        "0.1",    "0.25",  "0.5",    "1",     "5",    "+Inf"};
  std::map<std::string, double> want_codes;
  std::map<std::string, double> want_le;
  double want_sum = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    HttpMetrics::Record(rc, c.status, c.took);
    want_codes[c.code] += 1;
    // Sums are in seconds: 7'000'000'000 ns adds 7.
    want_sum += c.took.count() / 1e9;
    bool counted = false;
    // From the first bound holding the case onward, every larger bound counts it too, which makes
    // want_le cumulative.
    for (const std::string& le : les) {
      counted = counted || le == c.first_le;
      if (counted) want_le[le] += 1;
    }
    auto got = Samples(Text(m));
    for (const auto& [code, n] : want_codes) {
      EXPECT_EQ(got["ranvel_http_requests_total{route=\"/api/x\",code=\"" + code + "\"}"], n) << code;
    }
    double prev = 0;
    for (const std::string& le : les) {
      EXPECT_EQ(got[Bucket("/api/x", le)], want_le[le]) << le;
      EXPECT_GE(got[Bucket("/api/x", le)], prev) << le;
      prev = got[Bucket("/api/x", le)];
    }
    // _count equals the +Inf bucket, because +Inf holds every observation.
    EXPECT_EQ(got["ranvel_http_request_duration_seconds_count{route=\"/api/x\"}"], got[Bucket("/api/x", "+Inf")]);
    EXPECT_NEAR(got["ranvel_http_request_duration_seconds_sum{route=\"/api/x\"}"], want_sum, 1e-9);
  }
}

TEST(HttpMetrics, RoutesOfOnePatternShareCountersAndIdleRoutesAreLeftOut) {
  HttpMetrics m;
  // A trailing slash does not split a pattern; both spellings get one RouteCounters.
  EXPECT_EQ(m.ForPattern("/api/x"), m.ForPattern("/api/x/"));
  EXPECT_NE(m.ForPattern("/api/x"), m.ForPattern("/api/y"));
  EXPECT_NE(m.ForPattern("/"), m.ForPattern("/api/x"));
  EXPECT_NE(m.ForPattern("unmatched"), m.Unmatched());  // a route may not pass for the router's own answers
  // Recorded under "/api/y/" but expected under the label "/api/y", without the slash.
  HttpMetrics::Record(*m.ForPattern("/api/y/"), 200, nanoseconds(10));
  const std::string text = Text(m);
  EXPECT_NE(text.find("route=\"/api/y\""), std::string::npos);
  // /api/x has counters but no recorded request, so no series may name it.
  EXPECT_EQ(text.find("route=\"/api/x\""), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE ranvel_http_request_duration_seconds histogram\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE ranvel_http_requests_total counter\n"), std::string::npos);
  // The in-flight gauge is written even when nothing is running, as a bare series on a line of its
  // own.
  EXPECT_NE(text.find("\nranvel_http_requests_in_flight 0\n"), std::string::npos) << text;
}

TEST(HttpMetrics, LabelValuesAreEscaped) {
  // A double quote, a backslash and a newline each become a backslash followed by the quote, a
  // backslash or n.
  EXPECT_EQ(EscapeLabel("/a\"b\\c\nd"), "/a\\\"b\\\\c\\nd");
  HttpMetrics m;
  // The pattern's trailing slash is dropped before the quote in the route label is escaped.
  HttpMetrics::Record(*m.ForPattern("/q\"x/"), 200, nanoseconds(1));
  EXPECT_NE(Text(m).find("ranvel_http_requests_total{route=\"/q\\\"x\",code=\"2xx\"} 1\n"), std::string::npos);
}

TEST(HttpMetrics, ConcurrentRecordsAreAllCounted) {
  HttpMetrics m;
  RouteCounters& rc = *m.ForPattern("/hot");
  // 80'000 records: odd-numbered threads record 200 and even ones 500, so each class gets half.
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&rc, t] {
      // 2'000'000 ns is 0.002 s, above 0.001 and within 0.0025, so those two buckets split all
      // records between them.
      for (int i = 0; i < kEach; ++i) HttpMetrics::Record(rc, t % 2 ? 200 : 500, nanoseconds(2'000'000));
    });
  }
  for (auto& t : ts) t.join();
  auto got = Samples(Text(m));
  EXPECT_EQ(got["ranvel_http_requests_total{route=\"/hot\",code=\"2xx\"}"], kThreads / 2 * kEach);
  EXPECT_EQ(got["ranvel_http_requests_total{route=\"/hot\",code=\"5xx\"}"], kThreads / 2 * kEach);
  EXPECT_EQ(got[Bucket("/hot", "0.001")], 0);
  EXPECT_EQ(got[Bucket("/hot", "0.0025")], kThreads * kEach);
  // Expected sum is 80'000 × 0.002 = 160 s; the tolerance allows for floating-point addition.
  EXPECT_NEAR(got["ranvel_http_request_duration_seconds_sum{route=\"/hot\"}"], kThreads * kEach * 0.002, 1e-6);
}

TEST(HttpMetrics, MuxCountsEachAnswerUnderItsRoute) {
  ServeMux mux;
  int64_t in_flight_seen = -1;
  mux.Handle("/api/ok", [&](Response& w, Request&) {
    // Read while the handler runs, so the request being served is included: 1 here and 0 after it
    // returns.
    in_flight_seen = mux.Metrics().in_flight.load();
    w.Write("x");
  });
  // A subtree pattern: both /api/tree/a/b and /api/tree/ are counted under route /api/tree as 4xx.
  mux.Handle("/api/tree/", [](Response& w, Request&) { w.WriteHeader(403); });
  // The exception is expected to leave ServeHTTP, yet still be counted as 5xx under /boom, with
  // in_flight back at 0.
  mux.Handle("/boom", [](Response&, Request&) { throw std::runtime_error("boom"); });
  auto serve = [&](const std::string& target) {
    Request r;
    r.method = "GET";
    EXPECT_TRUE(r.SetTarget(target));
    Response w;
    mux.ServeHTTP(w, r);
  };
  serve("/api/ok");
  serve("/api/tree/a/b");
  serve("/api/tree/");
  serve("/nowhere");    // 404
  serve("/api//ok");    // 301 to the clean path
  EXPECT_THROW(serve("/boom"), std::runtime_error);

  EXPECT_EQ(in_flight_seen, 1);
  auto got = Samples(Text(mux.Metrics()));
  // Answers the mux gives itself, the 404 and the 301, are counted under route "unmatched".
  const std::map<std::string, double> want = {
      {"ranvel_http_requests_total{route=\"/api/ok\",code=\"2xx\"}", 1},
      {"ranvel_http_requests_total{route=\"/api/tree\",code=\"4xx\"}", 2},
      {"ranvel_http_requests_total{route=\"unmatched\",code=\"4xx\"}", 1},
      {"ranvel_http_requests_total{route=\"unmatched\",code=\"3xx\"}", 1},
      {"ranvel_http_requests_total{route=\"/boom\",code=\"5xx\"}", 1},
      {"ranvel_http_requests_in_flight", 0},
  };
  for (const auto& [series, n] : want) EXPECT_EQ(got[series], n) << series;
  // Counts every requests_total series; any unexpected route or code pair would push the total
  // past want.size() - 1, which leaves out the in-flight entry.
  size_t totals = 0;
  for (const auto& [series, n] : got) totals += series.starts_with("ranvel_http_requests_total{");
  EXPECT_EQ(totals, want.size() - 1);
}

}  // namespace
}  // namespace http

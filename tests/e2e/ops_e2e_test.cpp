// The operators' endpoints seen from outside: /api/health and /metrics of the real binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "e2e/harness.h"
#include "http/metrics_testing.h"
#include "sys/crypto.h"

namespace {

namespace fs = std::filesystem;
using e2e::Reply;
using e2e::Service;

using http_testing::ExpositionSamples;

// Runs Debian's Prometheus client parser over the text; returns its complaint, or "" when the
// text parses and every histogram's buckets are cumulative and end in +Inf == _count.
std::string PrometheusParserVerdict(const std::string& text, const std::string& dir) {
  // Three working files in the caller's directory: the exposition text, the Python check script,
  // and the combined output of running the script.
  const std::string in = dir + "/metrics.txt", script = dir + "/parse.py", out = dir + "/parse.out";
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before python3 reads it.
  std::ofstream(in) << text;
  // The script asserts that each listed family is present, named as the parser reports them,
  // without the _total suffix of counters. For every histogram it groups samples by their labels
  // other than le, then requires buckets sorted by bound, counts that never decrease, and a last
  // bucket at +Inf equal to _count.
  std::ofstream(script) << R"(import sys
from prometheus_client.parser import text_string_to_metric_families
fams = list(text_string_to_metric_families(open(sys.argv[1]).read()))
names = {f.name for f in fams}
for need in ("ranvel_http_requests", "ranvel_http_request_duration_seconds", "process_resident_memory_bytes",
             "process_cpu_seconds", "process_open_fds", "ranvel_build_info", "ranvel_worker_passes", "ranvel_queue_items",
             "ranvel_db_pool_open_connections", "ranvel_db_up"):
    assert need in names, "missing " + need
for f in fams:
    if f.type != "histogram":
        continue
    series = {}
    for s in f.samples:
        key = tuple(sorted((k, v) for k, v in s.labels.items() if k != "le"))
        series.setdefault(key, {"b": [], "count": None})
        if s.name.endswith("_bucket"):
            series[key]["b"].append((float(s.labels["le"]), s.value))
        elif s.name.endswith("_count"):
            series[key]["count"] = s.value
    for key, v in series.items():
        b = v["b"]
        assert b == sorted(b), "buckets out of order %r" % (key,)
        assert all(b[i][1] <= b[i + 1][1] for i in range(len(b) - 1)), "not cumulative %r" % (key,)
        assert b[-1][0] == float("inf") and b[-1][1] == v["count"], "+Inf != count %r" % (key,)
print("ok")
)";
  // Both stdout and stderr go to the output file, so a Python traceback or a failed assertion's
  // message becomes the returned complaint.
  std::string cmd = "/usr/bin/python3 " + script + " " + in + " > " + out + " 2>&1";
  // The status is nonzero when python3 is absent, the import fails, or any assertion fires.
  int rc = std::system(cmd.c_str());
  std::ifstream r(out);
  std::string said((std::istreambuf_iterator<char>(r)), std::istreambuf_iterator<char>());
  // Passing needs both a zero status and exactly the line "ok"; otherwise the captured output is
  // returned.
  return rc == 0 && said == "ok\n" ? "" : said;
}

// Adds one failure per secret found in body, naming it: the harness's password, the service
// directory, the database password from the environment, and an optional extra such as a login
// token.
void ExpectNoSecrets(const std::string& body, const Service& s, const std::string& extra = "") {
  const char* db_pass = std::getenv("RANVEL_DB_PASS");
  std::vector<std::string> secrets = {s.Pass(), s.Dir()};
  // An unset or empty variable is skipped, because find of an empty string returns 0 and would
  // always fail the check.
  if (db_pass && *db_pass) secrets.emplace_back(db_pass);
  if (!extra.empty()) secrets.push_back(extra);
  for (const std::string& secret : secrets) EXPECT_EQ(body.find(secret), std::string::npos) << secret;
}

// Workers are ok and queues are empty in a freshly started service; the checks below depend on
// that.
TEST(Ops, HealthAnswersWithoutTokenAndNamesNoSecret) {
  // Every worker must show no failure, except the token worker: it meets the harness's
  // unreachable upstream from its first pass (a failure logged in a few milliseconds) and
  // still counts as ok.
  E2E_SKIP_IN_CLUSTER("reads the worker figures of a binary that has run for a while");
  Service s;
  // A file waiting in the drop directory shows as a queue length, never by name.
  std::ofstream(s.Path("torv/waiting.meta.tmp")) << "x";
  Reply r = s.Get("/api/health");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8");
  auto v = r.Json();
  const auto& o = v.as_object();
  EXPECT_EQ(o.at("status").as_string(), "ok");
  EXPECT_TRUE(o.at("failing").as_array().empty());
  EXPECT_EQ(o.at("db").as_string(), "ok");
  // The whole version must match: V, digits, a dot, lower-case letters or digits, then /main.
  EXPECT_TRUE(std::regex_match(std::string(o.at("version").as_string()), std::regex("V[0-9]+\\.[0-9a-z]+/main")));
  const auto& workers = o.at("workers").as_object();
  EXPECT_TRUE(workers.contains("startMetaFile")) << r.body;
  EXPECT_TRUE(workers.contains("startDownload")) << r.body;
  // Every worker listed must report ok, and only torv_token is excused from a zero failure count.
  for (const auto& [name, w] : workers) {
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(w.at("ok").as_bool());
    if (name != "torv_token") EXPECT_EQ(w.at("failures").as_int64(), 0);
  }
  const auto& q = o.at("queues").as_object();
  // All five queues must read 0; a missing key makes at() throw, which fails the test.
  for (const char* k : {"meta_files", "sensor_files", "openapi_pending", "downloads_pending", "ondemand_open"}) {
    EXPECT_EQ(q.at(k).as_int64(), 0) << k;
  }
  ExpectNoSecrets(r.body, s);
  EXPECT_EQ(r.body.find("waiting"), std::string::npos);

  // POST is refused with 405 while HEAD is answered like GET.
  EXPECT_EQ(s.Request("POST", "/api/health").status, 405);
  EXPECT_EQ(s.Request("HEAD", "/api/health").status, 200);
}

TEST(Ops, MetricsParseAndCountTraffic) {
  E2E_SKIP_IN_CLUSTER("counts the requests one process served in its own /metrics");
  Service s;
  Reply first = s.Get("/metrics");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Baseline snapshot: the deltas below subtract it, so requests served before it do not affect
  // the counts.
  auto before = ExpositionSamples(first.body);

  // The login is itself counted, under /api/login with code 2xx, checked below as exactly 1.
  const std::string token = s.Login();
  constexpr int kMenus = 7;
  for (int i = 0; i < kMenus; ++i) ASSERT_EQ(s.Get("/api/ui/menu?t=" + token + "&app=web").status, 200);
  // An unknown path must be counted under the route "unmatched" with the class 4xx, not under its
  // own path.
  EXPECT_EQ(s.Get("/no/such/page").status, 404);

  Reply second = s.Get("/metrics");
  ASSERT_EQ(second.status, 200);
  auto after = ExpositionSamples(second.body);
  // operator[] gives 0 for a series missing from a snapshot, so a series that first appears after
  // the traffic yields its full count.
  auto delta = [&](const std::string& series) { return after[series] - before[series]; };
  EXPECT_EQ(delta("ranvel_http_requests_total{route=\"/api/ui/menu\",code=\"2xx\"}"), kMenus);
  EXPECT_EQ(delta("ranvel_http_request_duration_seconds_count{route=\"/api/ui/menu\"}"), kMenus);
  EXPECT_EQ(delta("ranvel_http_requests_total{route=\"/api/login\",code=\"2xx\"}"), 1);
  EXPECT_EQ(delta("ranvel_http_requests_total{route=\"unmatched\",code=\"4xx\"}"), 1);
  // The second scrape is still in flight while its own body is rendered, so only the first one is
  // counted, and in_flight reads 1.
  EXPECT_EQ(delta("ranvel_http_requests_total{route=\"/metrics\",code=\"2xx\"}"), 1);  // the first scrape
  EXPECT_EQ(after["ranvel_http_requests_in_flight"], 1);  // the scrape itself
  EXPECT_EQ(after["ranvel_db_up"], 1);
  // More than 1 MiB resident, and more than the three standard descriptors open.
  EXPECT_GT(after["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(after["process_open_fds"], 3);
  EXPECT_GE(after["ranvel_db_pool_open_connections"], 1);
  EXPECT_EQ(after["ranvel_worker_up{worker=\"startMetaFile\"}"], 1);
  EXPECT_GE(after["ranvel_worker_passes_total{worker=\"startMetaFile\"}"], 1);
  EXPECT_EQ(after["ranvel_queue_items{queue=\"meta_files\"}"], 0);
  bool build_info = false;
  // The version sits in a label, so any build-info series starting with version "V and holding 1
  // passes.
  for (const auto& [series, v] : after) build_info |= series.starts_with("ranvel_build_info{version=\"V") && v == 1;
  EXPECT_TRUE(build_info) << second.body;

  // An independent parser must accept the same text that was read through ExpositionSamples above.
  EXPECT_EQ(PrometheusParserVerdict(second.body, s.Dir()), "");
  ExpectNoSecrets(second.body, s, token);
}

TEST(Ops, MetricsTokenAndSwitch) {
  // A random token per run, so a search for it in replies and logs cannot match anything else.
  const std::string token = "mt-" + sys::RandomHex(8);
  {
    Service::Options o;
    o.extra_yaml = "metrics:\n  token: \"" + token + "\"\n";
    Service s(o);
    struct Case {
      const char* name;
      std::string authorization;  // empty: no header
      int status;
    } cases[] = {
        {"no header", "", 401},
        {"wrong token", "Bearer " + token + "x", 401},
        {"shorter token", "Bearer " + token.substr(0, 5), 401},
        {"not bearer", "Basic " + token, 401},
        {"right token", "Bearer " + token, 200},
    };
    // Each case is a separate request with its own headers; the shorter and longer tokens check
    // that only an exact match is accepted.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      http::Headers h;
      if (!c.authorization.empty()) h.Add("Authorization", c.authorization);
      // A token set, the answer is the same relayed by a proxy or not.
      if (c.status == 200) h.Add("X-Forwarded-For", "203.0.113.9");
      Reply r = s.Request("GET", "/metrics", "", h);
      EXPECT_EQ(r.status, c.status);
      // A refusal must name the Bearer scheme and carry no metric line.
      if (c.status == 401) {
        EXPECT_EQ(r.header.Get("WWW-Authenticate"), "Bearer");
        EXPECT_EQ(r.body.find("ranvel_"), std::string::npos);
      }
      // The token is never echoed, whether it is accepted or refused.
      EXPECT_EQ(r.body.find(token), std::string::npos);
    }
    EXPECT_EQ(s.Get("/api/health").status, 200);  // health never wants the token
    // The configured token must not reach any log either.
    EXPECT_EQ(s.AllLogs().find(token), std::string::npos);
  }
  {
    Service::Options o;
    // With metrics disabled the route does not exist, so the answer is 404, not 401, while health
    // still answers.
    o.extra_yaml = "metrics:\n  enabled: false\n";
    Service s(o);
    EXPECT_EQ(s.Get("/metrics").status, 404);
    EXPECT_EQ(s.Get("/api/health").status, 200);
  }
}

// A request a proxy relayed (Forwarded or X-Forwarded-For) stands for a client elsewhere: this
// suite sends from loopback only, so that is how a client that is not local is made here.
TEST(Ops, OnlyLocalClientsOrLoginsSeeTheHealthDetailAndOnlyLocalOnesTheMetrics) {
  Service s;
  // One login token serves both as a query parameter and as a bearer header in the cases below.
  const std::string t = s.Login("web");
  struct Case {
    const char* who;
    std::string header, value, query;
    bool detail, metrics;
  } cases[] = {
      {"loopback", "", "", "", true, true},
      {"relayed with X-Forwarded-For", "X-Forwarded-For", "127.0.0.1", "", false, false},
      {"relayed with Forwarded", "Forwarded", "for=127.0.0.1", "", false, false},
      {"relayed, with a login token", "X-Forwarded-For", "203.0.113.9", "?t=" + t, true, false},
      {"relayed, with a login token as bearer", "Forwarded", "for=203.0.113.9", "", true, false},
      {"relayed, with a token that is not valid", "X-Forwarded-For", "203.0.113.9", "?t=nope", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    http::Headers h;
    if (!c.header.empty()) h.Add(c.header, c.value);
    // The bearer case is picked out by the word in its label rather than by a field of its own.
    if (std::string(c.who).find("bearer") != std::string::npos) h.Add("Authorization", "Bearer " + t);
    Reply health = s.Request("GET", "/api/health" + c.query, "", h);
    // 200 and 503 are both accepted; the status field must match which one came back.
    EXPECT_TRUE(health.status == 200 || health.status == 503) << health.status;
    auto v = health.Json();
    EXPECT_EQ(v.at("status").as_string(), health.status == 200 ? "ok" : "degraded");
    // Workers and version appear only for a loopback client or a valid login; a relayed request
    // without one gets the status alone.
    EXPECT_EQ(v.as_object().contains("workers"), c.detail) << health.body;
    EXPECT_EQ(v.as_object().contains("version"), c.detail) << health.body;
    if (!c.detail) {
      EXPECT_EQ(v.as_object().size(), 1u) << health.body;
    }
    Reply metrics = s.Request("GET", "/metrics", "", h);
    // Metrics need a loopback client: a login token does not open them, and every relayed case
    // gets 403.
    EXPECT_EQ(metrics.status, c.metrics ? 200 : 403);
    if (!c.metrics) {
      EXPECT_EQ(metrics.body.find("ranvel_"), std::string::npos);
    }
  }
}

}  // namespace

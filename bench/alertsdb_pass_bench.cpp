// The alert pass over 10,000 devices against the test MariaDB, beside its SQL floor.
//
//   BM_SteadyPass10k  a pass over 4,000 cameras, 1,000 stations and 5,000 sensors, 1,500 of them
//                     with a condition whose alert is already open: what every minute costs.
//   BM_ChangingPass10k the same with 300 conditions that come (reopening their alerts) and 300
//                     that clear per pass (report times move back and forth between passes),
//                     each change queued for one webhook.
//   BM_SqlFloor10k    the floor: reading the same device and sensor rows (the two SELECTs and
//                     the alert SELECT the pass runs), nothing judged, nothing written.
//
// Run:
//   eval "$(scripts/db env)"; export TZ=Asia/Shanghai
//   build/bench/alertsdb_pass_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <string>

#include "alerts/alert_pass.h"
#include "base/store.h"
#include "sqlet/sqlet.h"
#include "support/testdb.h"
#include "sys/time.h"

namespace {

const sys::TimePoint kNow{std::chrono::seconds(1714523400)};
constexpr int64_t kHourMs = 3600000;
int64_t NowMs() { return std::chrono::duration_cast<std::chrono::milliseconds>(kNow.time_since_epoch()).count(); }

struct Env {
  Env() : db("alerts_bench"), pool(db.Dsn().Connect()) {
    std::ostringstream quiet;
    base::initSchema(*pool, quiet);
    pool->Exec(
        "CREATE TABLE device (id bigint NOT NULL AUTO_INCREMENT, zorid bigint NOT NULL, props json DEFAULT NULL, "
        "updated bigint NOT NULL DEFAULT 0, created datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3), "
        "PRIMARY KEY (id), UNIQUE KEY zorid (zorid))");
    sqlet::Begin(*pool, [&](sqlet::Tx& tx) {
      for (int i = 0; i < 5000; ++i) {
        const bool station = i % 5 == 0;
        const bool ill = i % 10 == 1;  // 500 cameras offline
        std::string props = std::string(R"({"type":")") + (station ? "station" : "camera") + R"(","name":"d)" +
                            std::to_string(i) + R"(","power":"80","diskCap":"31457280","diskUsed":"5242880",)" +
                            R"("longitude":"118.8","latitude":"31.9"})";
        tx.Exec("INSERT INTO device(zorid,props,updated) VALUES(?,?,?)",
                {int64_t{100000} + i, props, NowMs() - (ill ? 49 : 1) * kHourMs});
      }
      for (int i = 0; i < 5000; ++i) {
        const bool ill = i % 5 == 0;  // 1,000 sensors offline
        tx.Exec("INSERT INTO sensor(name,zorid,type,created,updated) VALUES(?,?,'air-sensor',1,?)",
                {"s" + std::to_string(i), int64_t{200000} + i,
                 sys::FormatDateTime(kNow - std::chrono::hours(ill ? 3 : 0))});
      }
    });
    alerts::AlertPass(*pool, kNow, settings);  // opens the 1,500 alerts
    settings.webhooks = {{"http://127.0.0.1:9/hook", ""}};
  }
  testdb::ScratchDb db;
  std::unique_ptr<sqlet::Pool> pool;
  alerts::Settings settings;
};

Env& E() {
  static Env env;
  return env;
}

void BM_SteadyPass10k(benchmark::State& state) {
  Env& e = E();
  for (auto _ : state) {
    alerts::PassCounts c = alerts::AlertPass(*e.pool, kNow, alerts::Settings{});
    if (c.opened || c.cleared || c.reopened) {
      state.SkipWithError("a steady pass changed alerts");
      break;
    }
  }
}
BENCHMARK(BM_SteadyPass10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChangingPass10k(benchmark::State& state) {
  Env& e = E();
  static int flip = 0;  // carried across the repetitions: each one starts from the last state
  for (auto _ : state) {
    state.PauseTiming();
    e.pool->Exec("DELETE FROM alert_delivery");
    // 300 healthy cameras go offline and 300 offline ones report again.
    e.pool->Exec("UPDATE device SET updated=? WHERE zorid % 10 = 2 AND zorid % 50 < 25 AND zorid % 5 <> 0",
                 {NowMs() - (flip % 2 ? 1 : 49) * kHourMs});
    e.pool->Exec("UPDATE device SET updated=? WHERE zorid % 10 = 1 AND zorid % 50 < 25",
                 {NowMs() - (flip % 2 ? 49 : 1) * kHourMs});
    state.ResumeTiming();
    alerts::PassCounts c = alerts::AlertPass(*e.pool, kNow, e.settings);
    ++flip;
    if (c.opened + c.reopened != 300 || c.cleared != 300) {
      state.SkipWithError(("not 300 + 300 changes: " + std::to_string(c.opened) + "+" + std::to_string(c.reopened) +
                           " / " + std::to_string(c.cleared)).c_str());
      break;
    }
  }
}
BENCHMARK(BM_ChangingPass10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SqlFloor10k(benchmark::State& state) {
  Env& e = E();
  for (auto _ : state) {
    int64_t n = 0;
    for (const char* q : {"SELECT zorid, props, updated, JSON_UNQUOTE(JSON_EXTRACT(props,'$.type')) AS kind FROM device "
                          "WHERE JSON_UNQUOTE(JSON_EXTRACT(props,'$.type')) IN ('camera','station') ORDER BY zorid",
                          "SELECT zorid, name, type, longitude, latitude, updated FROM sensor ORDER BY zorid",
                          "SELECT id, device_kind, zorid, `condition`, cleared IS NOT NULL AS is_cleared FROM alert "
                          "WHERE cleared IS NULL ORDER BY id"}) {
      sqlet::Rows rows = e.pool->Query(q);
      sqlet::FetchRow(rows, [&](sqlet::Record&) {
        ++n;
        return true;
      });
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SqlFloor10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

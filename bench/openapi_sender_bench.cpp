// The sender's pass over 10,000 pending heartbeat messages against a fast local partner (an
// in-process HTTP server that accepts everything), side by side with its two main parts
// alone: the 10,000 single-row UPDATEs without deliveries, and the 10,000 POSTs without the
// database.
// Needs the test database: eval "$(scripts/db env)".
//
//   ninja -C build-openapi openapi_sender_bench && TZ=Asia/Shanghai build-openapi/bench/openapi_sender_bench
#include <benchmark/benchmark.h>

#include "http/client.h"
#include "openapi/messages.h"
#include "openapi/openapi_sender.h"
#include "openapi/partner.h"
#include "openapi/testing/fake_partner.h"
#include "sqlet/sqlet.h"
#include "support/svcdb.h"
#include "sys/crypto.h"

namespace {

constexpr int kRows = 10000;

std::string Body(int i) {
  openapi::ircamHbT hb{"C" + std::to_string(i), "2024-05-01 08:30:00", 32000, 1200, 87};
  return hb.ToJson();
}

void Fill(sqlet::Pool& db, int64_t created) {
  db.Exec("DELETE FROM openapi_data");
  constexpr int kChunk = 500;
  for (int start = 0; start < kRows; start += kChunk) {
    std::string sql = "INSERT INTO openapi_data (id, type, status, counts, props, created) VALUES ";
    sqlet::Args args;
    for (int i = start; i < start + kChunk; ++i) {
      sql += i == start ? "(?, 'ircam_hb', 1, 0, ?, ?)" : ",(?, 'ircam_hb', 1, 0, ?, ?)";
      args.insert(args.end(), {sys::UuidV4(), Body(i), created});
    }
    db.Exec(sql, args);
  }
}

void BM_SenderPass10k(benchmark::State& state) {
  svcdb::ServiceDb db("openapi_bench");
  openapi_testing::FakePartner partner(8);
  partner.On("/ircam", 200, openapi_testing::kAccepted);
  openapi::cfgOpenapi urls;
  urls.IrcamHb = partner.Url("/ircam");
  sys::FakeClock clock;
  http::Client client;
  for (auto _ : state) {
    state.PauseTiming();
    Fill(db.Pool(), clock.NowMs());
    state.ResumeTiming();
    openapi::SenderPassStats s = openapi::SenderPass(urls, client, clock);
    if (s.delivered != kRows) state.SkipWithError("not every row was delivered");
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SenderPass10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// The one statement the pass runs per row (recording the outcome), without the deliveries;
// bodies are read in groups of up to 100 rows, which this leaves out.
void BM_RowUpdates10kWithoutDelivery(benchmark::State& state) {
  svcdb::ServiceDb db("openapi_bench");
  sys::FakeClock clock;
  for (auto _ : state) {
    state.PauseTiming();
    Fill(db.Pool(), clock.NowMs());
    std::vector<std::string> ids;
    sqlet::Rows rows = db.Pool().Query("SELECT id FROM openapi_data");
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      ids.push_back(r.Str("id"));
      return true;
    });
    state.ResumeTiming();
    for (const std::string& id : ids) {
      db.Pool().Exec("UPDATE openapi_data SET status=4, counts=counts+1 WHERE id=?", {id});
    }
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RowUpdates10kWithoutDelivery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

void BM_Deliveries10kWithoutDatabase(benchmark::State& state) {
  openapi_testing::FakePartner partner(8);
  partner.On("/ircam", 200, openapi_testing::kAccepted);
  std::string url = partner.Url("/ircam");
  http::Client client;
  std::vector<std::string> bodies;
  for (int i = 0; i < kRows; ++i) bodies.push_back(Body(i));
  for (auto _ : state) {
    for (const std::string& b : bodies) {
      if (openapi::Deliver(client, url, b).outcome != openapi::Delivery::kDelivered) {
        state.SkipWithError("delivery failed");
        break;
      }
    }
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Deliveries10kWithoutDatabase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();

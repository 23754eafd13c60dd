// Sensor ingestion against the test MariaDB, single thread, side by side with its SQL floor.
//
//   BM_SensorFile      one sensor file of a 5-key payload for an existing sensor, handled by
//                      the worker: read, split, translate, SELECT + UPDATE + INSERT, remove.
//                      Writing the file (the client's job) is outside the timing; the log
//                      records go to the rotating file sink, as in the service.
//   BM_SqlFloor2       the floor asked for: the same UPDATE sensor + INSERT sensor_log with
//                      prepared values in a minimal loop.
//   BM_SqlFloor3       the same with the SELECT of the stored readings first: every statement
//                      the worker runs for such a file.
//   BM_Stream10k       saiTongSensor over a 10,000-record stream for one device.
//   BM_ParseStream10k  ParseMqttRecords of that stream alone.
//
// Run (the file and floor cases interleaved, then the stream on its own):
//   eval "$(scripts/db env)"; export TZ=Asia/Shanghai
//   build-<you>/bench/sensors_ingest_bench --benchmark_filter='File|Floor' --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//   build-<you>/bench/sensors_ingest_bench --benchmark_filter='Stream'
// items_per_second is files/s (records/s for the stream), measured on wall time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/store.h"
#include "kelog/kelog.h"
#include "sensors/proc_sensor.h"
#include "sensors/sensor_stream.h"
#include "sensors/proc_sensor_sever.h"
#include "sensors/vocabulary.h"
#include "sqlet/sqlet.h"
#include "support/testdb.h"
#include "sys/crypto.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPayload[] = R"({"soilH":253,"soilT":"215","sN":12,"sP":7,"vbat":3600})";

// One scratch database with the service's tables for the whole run, installed as the pool.
struct Env {
  Env() : db("sensors_bench"), pool(db.Dsn().Connect()) {
    std::ostringstream quiet;
    base::initSchema(*pool, quiet);
    base::SetDB(pool.get());
    std::string tmpl = (fs::temp_directory_path() / "sensors_bench.XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    fs::create_directories(dir + "/sensor");
    auto sink = kelog::RotatedHandler(dir + "/logs", 0, 0);
    kelog::Setup(sink.handler, sink.error);
  }
  ~Env() {
    kelog::Setup(nullptr);
    base::SetDB(nullptr);
    fs::remove_all(dir);
  }
  testdb::ScratchDb db;
  std::unique_ptr<sqlet::Pool> pool;
  std::string dir;
};

Env& E() {
  static Env env;
  return env;
}

void BM_SensorFile(benchmark::State& state) {
  Env& e = E();
  sys::FakeClock clock;
  sensors::SensorFileWorker w(e.dir + "/sensor", e.pool.get(), clock);
  sensors::StoreSensorMessage(*e.pool, "/up/x/bench", kPayload, clock.Now(), sys::UuidV4());  // the existing sensor
  const std::string content = std::string("/up/x/bench ") + kPayload;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new name each time: the reading id comes from name and content, and a file seen
    // before would only be found already stored.
    const std::string path = e.dir + "/sensor/m" + std::to_string(++n) + ".meta";
    std::ofstream(path, std::ios::binary) << content;
    state.ResumeTiming();
    w.HandleFile(path);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SensorFile)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void SqlFloor(benchmark::State& state, bool with_select) {
  Env& e = E();
  sensors::StoreSensorMessage(*e.pool, "/up/x/floor", kPayload, sys::TimePoint(std::chrono::seconds(1)), sys::UuidV4());
  const std::string name = "floor_2";
  const uint32_t zorid = sensors::generateID(name);
  const std::string props = R"({ "土壤氮传感器": 12,  "土壤温度": 21.5,  "土壤湿度": 25.3,  "土壤磷传感器": 7,  "电池电压": 3.6})";
  const std::string log = R"({"土壤氮传感器":12,"土壤温度":"21.5","土壤湿度":"25.3","土壤磷传感器":7,"电池电压":"3.6"})";
  for (auto _ : state) {
    if (with_select) benchmark::DoNotOptimize(e.pool->QueryRow("SELECT props FROM sensor WHERE name=?", {name}));
    e.pool->Exec("UPDATE sensor set props=? WHERE name=?", {props, name});
    e.pool->Exec("INSERT INTO sensor_log(id,zorid,props)value(?,?,?)", {sys::UuidV4(), zorid, log});
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_SqlFloor2(benchmark::State& state) { SqlFloor(state, false); }
void BM_SqlFloor3(benchmark::State& state) { SqlFloor(state, true); }
BENCHMARK(BM_SqlFloor2)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_SqlFloor3)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

std::string Stream(int n) {
  std::string out;
  const std::string topic = "sensor/up/x/st";
  for (int i = 0; i < n; ++i) {
    std::string msg = R"({"soilH":)" + std::to_string(200 + i % 100) + R"(,"soilT":"215","sN":12,"sP":7,"vbat":3600})";
    std::string h(8, '\0');
    h += '\x01';
    h += static_cast<char>(topic.size());
    h += static_cast<char>(msg.size() & 0xff);
    h += static_cast<char>(msg.size() >> 8);
    out += h + topic + msg;
  }
  return out;
}

void BM_Stream10k(benchmark::State& state) {
  Env& e = E();
  const std::string data = Stream(10000);
  sqlet::Record device{{"biotope", "H1-C2-20240101"}, {"zorid", "990001"}, {"network", "4g"}, {"status", 1},
                       {"created", int64_t{1714523400}}};
  int64_t delivery = 0;
  for (auto _ : state) sensors::saiTongSensor(*e.pool, data, device, "SaiTong", std::to_string(++delivery));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Stream10k)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ParseStream10k(benchmark::State& state) {
  const std::string data = Stream(10000);
  for (auto _ : state) benchmark::DoNotOptimize(sensors::ParseMqttRecords(data));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ParseStream10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Logging throughput into the rotating file sink, single thread.
//
//   BM_LogToRotatingSink   kelog::Log of one record with three attributes, through the
//                          installed rotating sink (default 10 MiB split, so files rotate
//                          and the compressor runs during the measurement)
//   BM_LogToDiscardingSink the same record into a sink that drops it: record creation only
//   BM_EmitPrebuilt        rotatedHandler::Emit of a ready record: the sink's own cost
//
// Run: build-<you>/bench/kelog_rotate_bench --benchmark_repetitions=5
//        --benchmark_report_aggregates_only=true
// items_per_second is records/s.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "kelog/kelog.h"
#include "kelog/kelog_testing.h"

namespace {

class DiscardHandler : public kelog::Handler {
 public:
  void Emit(kelog::LogItem& item) override { benchmark::DoNotOptimize(item.Mesg.data()); }
};

void LogOne(int64_t i) {
  using namespace std::chrono_literals;
  kelog::Log("file[{{f}}] stored", {"f", "IMG_20240501_083000.jpg", "basename", "on_demand", "zorid",
                                    int64_t{4611686018427387904} + i, "elapsed", 1500ms, "state", "queued"});
}

void BM_LogToRotatingSink(benchmark::State& state) {
  kelog_testing::TempDir dir;
  auto [h, err] = kelog::RotatedHandler(dir.path(), 0, 0);
  if (err) {
    state.SkipWithError("RotatedHandler failed");
    return;
  }
  auto prev = kelog::InstalledHandler();
  kelog::Setup(h);
  int64_t i = 0;
  for (auto _ : state) LogOne(i++);
  kelog::Setup(prev);
  h->WaitIdle();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogToRotatingSink);

void BM_LogToDiscardingSink(benchmark::State& state) {
  auto prev = kelog::InstalledHandler();
  kelog::Setup(std::make_shared<DiscardHandler>());
  int64_t i = 0;
  for (auto _ : state) LogOne(i++);
  kelog::Setup(prev);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogToDiscardingSink);

void BM_EmitPrebuilt(benchmark::State& state) {
  kelog_testing::TempDir dir;
  auto [h, err] = kelog::RotatedHandler(dir.path(), 0, 0);
  if (err) {
    state.SkipWithError("RotatedHandler failed");
    return;
  }
  kelog::Attrs attrs;
  kelog::BindPairs({"zorid", int64_t{4611686018427387904}, "elapsed", std::chrono::milliseconds(1500), "state",
                    "queued", "basename", "on_demand"},
                   &attrs);
  const kelog::LogItem proto(std::chrono::system_clock::now(), "file[IMG_20240501_083000.jpg] stored", attrs);
  for (auto _ : state) {
    kelog::LogItem item = proto;
    h->Emit(item);
  }
  h->WaitIdle();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmitPrebuilt);

}  // namespace

BENCHMARK_MAIN();

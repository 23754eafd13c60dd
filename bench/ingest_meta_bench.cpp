// Ingestion throughput: a generator drops N meta files with 50 KB bodies and the worker's
// passes run until the drop directory is empty (BM_IngestDropDirectory/N/kind, kind 0 = photo,
// 1 = thumbnail), side by side with the floor: N REPLACE statements of the same row shape plus
// N plain 50 KB file copies in a minimal loop (BM_ReplaceAndCopyFloor/N/0). A photo also closes
// its on-demand request with an UPDATE of sync_resource, so BM_ReplaceAndCopyFloor/N/1 adds
// that statement to the floor for comparison. Everything runs against a scratch database on
// the test server (eval "$(scripts/db env)").
//
// BM_IngestWithHistory/N/rows/indexed ingests N photos while sync_resource holds `rows` older
// requests of other habitats, with the service's lookup indexes (indexed 1) or without them
// (0): the cost of closing requests on arrival should not grow with that history. Compare
// rows>0 against rows=0 of the same run.
//
//   build/bench/ingest_meta_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <algorithm>

#include "base/store.h"
#include "biodiv/settings.h"
#include "ingest/proc_meta.h"
#include "kelog/kelog.h"
#include "sqlet/sqlet.h"
#include "support/svcdb.h"
#include "sys/clock.h"
#include "sys/crypto.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kBodySize = 50 * 1024;
const std::string kHabitat = "B1-C2-20240501";

// Records are dropped: the benchmark measures the work, not the log sink.
class NullHandler : public kelog::Handler {
 public:
  void Emit(kelog::LogItem&) override {}
};

struct Env {
  Env() : db("ingest_bench"), root(fs::temp_directory_path() / ("ingest_bench_" + sys::RandomHex(4))) {
    for (const char* d : {"torv", "dfs", "media", "cache", "src"}) fs::create_directories(root / d);
    body = sys::RandomBytes(kBodySize);
    kelog::Setup(std::make_shared<NullHandler>());
  }
  ~Env() {
    kelog::Setup(nullptr);
    fs::remove_all(root);
  }
  // sync_resource with `rows` rows of other habitats, half of them with a video number; kept
  // between benchmarks that ask for the same size.
  void History(int64_t rows) {
    if (history == rows) return;
    sqlet::Pool& p = db.Pool();
    p.Exec("TRUNCATE TABLE sync_resource");
    constexpr int64_t kChunk = 100000;  // five digit tables
    const std::string digits =
        "(SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL "
        "SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9)";
    for (int64_t from = 0; from < rows; from += kChunk) {
      p.Exec(
          "INSERT INTO sync_resource (id,biotope,hd_meta_no,video_meta_no,zorid,hd_state,video_state) "
          "SELECT CONCAT('H', n DIV 1000, '-C', n MOD 97, '-20240101-', n, '.JPG'), "
          "CONCAT('H', n DIV 1000, '-C', n MOD 97, '-20240101'), CONCAT('P-', n), IF(n MOD 2 = 0, CONCAT('V-', n), ''), "
          "n MOD 5000, 3, 0 FROM (SELECT ? + a.d + 10 * b.d + 100 * c.d + 1000 * e.d + 10000 * f.d AS n FROM " +
              digits + " a, " + digits + " b, " + digits + " c, " + digits + " e, " + digits + " f) s WHERE n < ?",
          {from, std::min(rows, from + kChunk)});
    }
    history = rows;
  }
  void Indexes(bool on) {
    sqlet::Pool& p = db.Pool();
    std::ostringstream quiet;
    if (on) {
      base::initIndexes(p, quiet);
      return;
    }
    for (const base::IndexSpec& spec : base::ServiceIndexes()) {
      auto r = p.QueryRow(
          "SELECT COUNT(*) AS n FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
          "table_name = ? AND index_name = ?",
          {spec.table, spec.name});
      if (r && r->Int("n") > 0) p.Exec(std::string("DROP INDEX `") + spec.name + "` ON `" + spec.table + "`");
    }
  }
  void Reset() {
    db.Pool().Exec("TRUNCATE TABLE resource");
    fs::remove_all(root / "dfs");
    fs::create_directories(root / "dfs");
  }
  std::string Origin(int i) const {
    char name[32];
    std::snprintf(name, sizeof name, "IMAG%05d.JPG", i);
    return std::string("/sd/100MEDIA/") + name;
  }
  svcdb::ServiceDb db;
  fs::path root;
  std::string body;
  int64_t history = 0;
};

Env& TheEnv() {
  static Env env;
  return env;
}

// Drops n meta files of the given kind with their bodies and runs the worker's passes until the
// drop directory is empty; only the passes are timed.
void IngestRun(benchmark::State& state, int n, const char* kind);

void BM_IngestDropDirectory(benchmark::State& state) {
  TheEnv().History(0);
  IngestRun(state, static_cast<int>(state.range(0)), state.range(1) == 0 ? "photo" : "thumbnail");
}

void BM_IngestWithHistory(benchmark::State& state) {
  Env& env = TheEnv();
  env.History(state.range(1));  // set-up, outside the timed loop
  env.Indexes(state.range(2) != 0);
  IngestRun(state, static_cast<int>(state.range(0)), "photo");
  // What the table really held during the run, to rule out a short fill.
  auto held = env.db.Pool().QueryRow("SELECT COUNT(*) AS n FROM sync_resource");
  state.counters["history_rows"] = static_cast<double>(held ? held->Int("n") : -1);
}

void IngestRun(benchmark::State& state, int n, const char* kind) {
  Env& env = TheEnv();
  ingest::MetaDirs dirs;
  dirs.torv_path = (env.root / "torv").string();
  dirs.fserve_path = (env.root / "dfs").string();
  dirs.media_path = (env.root / "media").string();
  dirs.cache_path = (env.root / "cache").string();
  dirs.work_dir = (env.root / "work").string();  // record streams only; the bench drops camera files
  dirs.failed.dir = (env.root / "failed").string();
  ingest::MetaIngester ingester(dirs, sys::RealClock());
  for (auto _ : state) {
    state.PauseTiming();
    env.Reset();
    for (int i = 0; i < n; ++i) {
      char stem[32];
      std::snprintf(stem, sizeof stem, "m%06d", i);
      std::ofstream(env.root / "torv" / (std::string(stem) + ".body"), std::ios::binary) << env.body;
      std::ofstream(env.root / "torv" / (std::string(stem) + ".meta"))
          << R"({"data_type":")" << kind << R"(","zorid":"42","uuid":"P-)" << i << R"(","x_habitat":")" << kHabitat
          << R"(","x_originPath":")" << env.Origin(i) << R"(","x_shootTime":"1714600000","x_videoID":""})";
    }
    state.ResumeTiming();
    for (common::PassResult r = ingester.Pass(); !r.failed && r.pause.count() == 0; r = ingester.Pass()) {
    }
    state.PauseTiming();
    if (!fs::is_empty(env.root / "torv")) state.SkipWithError("drop directory not empty");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_ReplaceAndCopyFloor(benchmark::State& state) {
  Env& env = TheEnv();
  const int n = static_cast<int>(state.range(0));
  const bool with_update = state.range(1) != 0;
  sqlet::Pool& db = env.db.Pool();
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    state.PauseTiming();
    env.Reset();
    for (int i = 0; i < n; ++i) {
      std::ofstream(env.root / "src" / std::to_string(i), std::ios::binary) << env.body;
    }
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      std::string id = kHabitat + "-0" + std::to_string(i) + ".JPG";
      db.Exec(
          "REPLACE INTO resource (id,biotope,zorid,file_type,r_type_label,hd_meta_no,video_meta_no,place_date,"
          "shoot_ts,created) VALUES (?,?,?,?,?,?,?,?,?,?)",
          {id, kHabitat, "42", 10, "高清图", "P-" + std::to_string(i), "", "20240501", 1714600000, 1714700000});
      if (with_update) {
        db.Exec("UPDATE sync_resource SET hd_state=3,hd_ts=? WHERE biotope=? AND hd_meta_no=?",
                {int64_t{1714700000000}, kHabitat, "P-" + std::to_string(i)});
      }
      int in = ::open((env.root / "src" / std::to_string(i)).c_str(), O_RDONLY);
      int out = ::open((env.root / "dfs" / id).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ssize_t got;
      while ((got = ::read(in, buf.data(), buf.size())) > 0) {
        if (::write(out, buf.data(), static_cast<size_t>(got)) != got) state.SkipWithError("short write");
      }
      ::close(in);
      ::close(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_IngestDropDirectory)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Anchors first (no history), then growing history; the unindexed runs show what the indexes save.
BENCHMARK(BM_IngestWithHistory)
    ->Args({1000, 0, 1})
    ->Args({1000, 100000, 1})
    ->Args({1000, 1000000, 1})
    ->Args({1000, 0, 0})
    ->Args({1000, 100000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReplaceAndCopyFloor)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

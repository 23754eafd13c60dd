// Download packing: time and peak memory of a camera package beside Debian's `zip -r -6` on the
// same files, and of the workbook of a sensor with a long history.
//
//   BM_PackCameraFiles  one packer pass over a camera row of N files of 200 KB of random bytes
//                       (incompressible, as JPEG and MP4 are): copy into the work directory,
//                       deflate into the archive, remove the copies
//   BM_ZipCli           zip -q -r -6 on the same N files where they lie (hash directories)
//   BM_SensorWorkbook   the workbook of one soil sensor with M readings of three labels
//
// Every measured run is a fresh process (this binary re-executed in a child mode, or zip) under
// GNU time, whose %M gives peak_rss_MB of that run alone. Setup writes the files and rows once
// into a scratch database and a temporary directory.
//
// Run: eval "$(scripts/db env)"
//      TZ=Asia/Shanghai build-<you>/bench/downloads_pack_bench --benchmark_repetitions=3
// Smaller runs: DOWNLOADS_BENCH_FILES=500 DOWNLOADS_BENCH_READINGS=100000.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/media.h"
#include "base/store.h"
#include "downloads/proc_download.h"
#include "downloads/sensor_book.h"
#include "sqlet/sqlet.h"
#include "support/svcdb.h"
#include "support/testdb.h"
#include "sys/file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int64_t kCamera = 7;
constexpr int64_t kSensor = 501;
constexpr size_t kFileSize = 200 * 1024;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Random bytes that deflate cannot shrink (xorshift64*).
void FillRandom(std::string& buf, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    uint64_t v = x * 0x2545F4914F6CDD1DULL;
    std::memcpy(&buf[i], &v, 8);
  }
}

struct Setup {
  svcdb::ServiceDb db{"downloads_bench"};
  std::string root;
  int files = EnvInt("DOWNLOADS_BENCH_FILES", 5000);
  int readings = EnvInt("DOWNLOADS_BENCH_READINGS", 1000000);

  Setup() {
    root = (fs::temp_directory_path() / ("ranvel_downloads_bench_" + std::to_string(::getpid()))).string();
    fs::create_directories(root + "/media");
    sqlet::Pool& p = db.Pool();
    p.Exec("INSERT INTO device(zorid,props)VALUES(?,'{\"type\":\"camera\"}')", {kCamera});
    std::string data(kFileSize, '\0');
    const int batch = 500;
    for (int i = 0; i < files; i += batch) {
      std::string sql = "INSERT INTO resource(id,zorid,file_type)VALUES";
      sqlet::Args args;
      for (int k = i; k < std::min(files, i + batch); ++k) {
        char id[32];
        std::snprintf(id, sizeof id, "1-%05d-20240501083000.jpg", k);
        sql += (k == i ? "" : ",");
        sql += "(?,?,10)";
        args.emplace_back(id);
        args.emplace_back(kCamera);
        FillRandom(data, static_cast<uint64_t>(k));
        std::string path = sys::JoinPath(root + "/dst", base::HashPath(id));
        sys::MkdirAll(sys::DirName(path), 0755);
        std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
      }
      p.Exec(sql, args);
    }
    p.Exec("INSERT INTO sensor(zorid,type,created)VALUES(?,'soil-sensor',1)", {kSensor});
    const int rows = 2000;
    for (int i = 0; i < readings; i += rows) {
      std::string sql = "INSERT INTO sensor_log(id,zorid,props,created)VALUES";
      sqlet::Args args;
      for (int k = i; k < std::min(readings, i + rows); ++k) {
        sql += (k == i ? "" : ",");
        sql += "(?,?,?,FROM_UNIXTIME(?))";
        args.emplace_back("b" + std::to_string(k));
        args.emplace_back(kSensor);
        char props[160];
        std::snprintf(props, sizeof props, R"({"土壤温度":"%d.%d","土壤湿度":"%d.%d","土壤电导率":%d})", 15 + k % 10,
                      k % 10, 20 + k % 30, k % 7, 100 + k % 900);
        args.emplace_back(props);
        args.emplace_back(int64_t{1714500000} + k * 60);
      }
      p.Exec(sql, args);
    }
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

std::unique_ptr<Setup> setup;  // made by the first benchmark, dropped at the end of main

Setup& S() {
  if (!setup) setup = std::make_unique<Setup>();
  return *setup;
}

struct Run {
  double seconds = 0;
  double peak_rss_mb = 0;
  int status = -1;
};

// Runs argv (argv[0] looked up in PATH) in dir under GNU time and waits for it. The peak RSS is
// the one time reports for its child: wait4 accounts the memory of the process that called exec
// as well, so it is taken from time's small child, never from this (larger) process.
Run Spawn(const std::vector<std::string>& argv, const std::string& dir) {
  const std::string rss_file = dir + "/.peak_rss";
  std::vector<std::string> full = {"/usr/bin/time", "-f", "%M", "-o", rss_file};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  Run r;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(rss_file);
  long kib = 0;
  in >> kib;
  r.peak_rss_mb = static_cast<double>(kib) / 1024.0;
  fs::remove(rss_file);
  return r;
}

std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }

void Report(benchmark::State& state, const Run& r, const char* what) {
  if (r.status != 0) state.SkipWithError((std::string(what) + " failed").c_str());
  state.SetIterationTime(r.seconds);
  state.counters["peak_rss_MB"] = r.peak_rss_mb;
}

void BM_PackCameraFiles(benchmark::State& state) {
  Setup& s = S();
  static int n = 0;  // across repetitions: each one calls this function afresh
  for (auto _ : state) {
    std::string id = "bench-" + std::to_string(++n);
    s.db.Pool().Exec("UPDATE download_log SET status=2 WHERE status IN (0,1)");
    s.db.Pool().Exec("INSERT INTO download_log(id,zorid,type,status)VALUES(?,?,1,0)", {id, kCamera});
    Run r = Spawn({Self(), "--child", "pack", s.db.Name(), s.root}, s.root);
    Report(state, r, "pack");
    for (const auto& e : fs::directory_iterator(s.root + "/media")) fs::remove(e.path());
  }
  state.counters["files"] = s.files;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.files * static_cast<int64_t>(kFileSize));
}

void BM_ZipCli(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    Run r = Spawn({"zip", "-q", "-r", "-6", s.root + "/media/cli.zip", "dst"}, s.root);
    Report(state, r, "zip");
    fs::remove(s.root + "/media/cli.zip");
  }
  state.counters["files"] = s.files;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.files * static_cast<int64_t>(kFileSize));
}

void BM_SensorWorkbook(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    Run r = Spawn({Self(), "--child", "book", s.db.Name(), s.root + "/media/501.xlsx"}, s.root);
    Report(state, r, "workbook");
    state.counters["xlsx_MB"] = static_cast<double>(fs::file_size(s.root + "/media/501.xlsx")) / (1 << 20);
    fs::remove(s.root + "/media/501.xlsx");
  }
  state.counters["readings"] = s.readings;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * s.readings);
}

// Interleaved so that both tools meet the same page cache.
BENCHMARK(BM_PackCameraFiles)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipCli)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SensorWorkbook)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

class NoSleep : public sys::Sleeper {
 public:
  void Sleep(std::chrono::milliseconds) override {}
};

// The measured work, in a process of its own.
int Child(int argc, char** argv) {
  if (argc < 5) return 2;
  std::string mode = argv[2];
  sqlet::DSN dsn = testdb::ServerDsn();
  dsn.db = argv[3];
  auto pool = dsn.Connect();
  base::SetDB(pool.get());
  try {
    if (mode == "pack") {
      std::string root = argv[4];
      downloads::DownloadsSettings settings;
      settings.media_path = root + "/media";
      settings.download_path = root + "/download";
      settings.dst_path = root + "/dst";
      NoSleep sleeper;
      downloads::PackerState state;
      return downloads::DownloadPass(settings, sys::RealClock(), sleeper, state) == downloads::PackOutcome::kPacked ? 0 : 1;
    }
    if (mode == "book") {
      downloads::SensorWorkbook(*pool, kSensor, "soil-sensor", argv[4]);
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "child " << mode << ": " << e.what() << "\n";
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--child") return Child(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  setup.reset();  // drops the scratch database and the files
  benchmark::Shutdown();
  return 0;
}

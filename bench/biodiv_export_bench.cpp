// Camtrap DP export: time and peak memory of writing the package files (without photo files)
// of N photos with one observation each, across 20 cameras.
//
//   BM_CamtrapDpExport  WriteCamtrapDp over the whole set, in a forked child, so that
//                       peak_rss_MB (the child's ru_maxrss) is the export's alone
//
// Setup fills a scratch database once (MariaDB's seq_0_to_N tables). Run:
//   eval "$(scripts/db env)"; TZ=Asia/Shanghai build/bench/biodiv_export_bench
// Smaller runs: BIODIV_BENCH_PHOTOS=10000.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "biodiv/camtrapdp.h"
#include "sqlet/sqlet.h"
#include "support/svcdb.h"

namespace {

namespace fs = std::filesystem;

// Returns the fallback when the variable is unset or empty; a value atoi cannot read gives 0.
int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

struct Setup {
  svcdb::ServiceDb db{"biodiv_bench"};
  int photos = EnvInt("BIODIV_BENCH_PHOTOS", 100000);
  // The directory name carries this process's pid, so separate runs at the same time do not share
  // one export root.
  std::string root = (fs::temp_directory_path() / ("ranvel_biodiv_bench_" + std::to_string(::getpid()))).string();

  Setup() {
    sqlet::Pool& p = db.Pool();
    const std::string last = std::to_string(photos - 1);
    const int64_t t0 = 1714521600;
    // Twenty deployments from seq_0_to_19 (ids 1 to 20, zorid 8000 to 8019), each spanning photos
    // minutes from t0.
    p.Exec("INSERT INTO bio_deployment (id,zorid,place_date,longitude,latitude,start_ts,end_ts) "
           "SELECT seq+1, 8000+seq, '20240501', 120+seq/100, 30+seq/100, ?, ? FROM seq_0_to_19",
           {t0, t0 + int64_t{photos} * 60});
    // Events of five photos, a photo a minute per camera.
    p.Exec("INSERT INTO bio_event (id,zorid,deployment_id,start_ts,end_ts) "
           "SELECT seq+1, 8000+seq%20, seq%20+1, ?+seq*300, ?+seq*300+240 FROM seq_0_to_" +
               std::to_string(photos / 5 - 1),
           {t0, t0});
    // Photo seq belongs to event seq DIV 5 plus 1 and camera 8000 + (seq DIV 5) % 20, so the five
    // photos of an event share one camera. For example, seq 7 is shot at t0+420, inside event 2
    // (t0+300 to t0+540), on camera 8001.
    p.Exec("INSERT INTO resource (id,zorid,biotope,file_type,r_type_label,shoot_ts,place_date) "
           "SELECT CONCAT('H-C-20240501-', LPAD(seq,6,'0'), '.JPG'), 8000+(seq DIV 5)%20, 'H-C-20240501', 10, '标清图', "
           "?+seq*60, '20240501' FROM seq_0_to_" + last,
           {t0});
    p.Exec("INSERT INTO bio_media (resource_id,zorid,shoot_ts,deployment_id,event_id) "
           "SELECT CONCAT('H-C-20240501-', LPAD(seq,6,'0'), '.JPG'), 8000+(seq DIV 5)%20, ?+seq*60, (seq DIV 5)%20+1, "
           "seq DIV 5 + 1 FROM seq_0_to_" + last,
           {t0});
    // One observation per photo, of the species the benchmark lists as sensitive, so the expected
    // count equals photos.
    p.Exec("INSERT INTO observation (level,event_id,resource_id,deployment_id,zorid,type,scientific_name,count,"
           "classified_by,classified_at) "
           "SELECT 'media', seq DIV 5 + 1, CONCAT('H-C-20240501-', LPAD(seq,6,'0'), '.JPG'), (seq DIV 5)%20+1, "
           "8000+(seq DIV 5)%20, 'animal', 'Sus scrofa', 1, 'bench', ? FROM seq_0_to_" + last,
           {t0});
  }
  // The error_code form of remove_all keeps a failed removal from throwing out of a destructor.
  ~Setup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Function-local static: the database is filled on the first call only and shared by every
// iteration after it.
Setup& S() {
  static Setup s;
  return s;
}

void BM_CamtrapDpExport(benchmark::State& state) {
  Setup& s = S();
  biodiv::Settings settings;
  settings.sensitive = {"Sus scrofa"};
  settings.fserve_addr = "http://files.example/";
  const biodiv::SpeciesList species = biodiv::LoadSpecies("");
  const sqlet::DSN dsn = s.db.Dsn();
  double rss_mb = 0;
  for (auto _ : state) {
    // One output directory per iteration, removed again at the end of the loop.
    const std::string dir = s.root + "/" + std::to_string(state.iterations());
    fs::create_directories(dir);
    // The child opens its own pool from the DSN and ends with _exit, so the parent's static Setup
    // destructor never runs in it and cannot remove the export root. Exit code 0 means both counts
    // matched, 3 a count mismatch, 2 an exception.
    const pid_t pid = ::fork();
    if (pid == 0) {
      int rc = 0;
      try {
        sqlet::Pool pool(dsn);
        biodiv::ExportCounts n = biodiv::WriteCamtrapDp(pool, settings, species, biodiv::ExportFilter{}, dir, 1714521600);
        rc = n.media == s.photos && n.observations == s.photos ? 0 : 3;
      } catch (...) {
        rc = 2;
      }
      ::_exit(rc);
    }
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("export failed in the child");
    // ru_maxrss from wait4 covers only the waited-for child and is in KiB on Linux, hence the
    // division by 1024 for MB.
    rss_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    fs::remove_all(dir);
  }
  state.counters["photos"] = s.photos;
  state.counters["peak_rss_MB"] = rss_mb;
}
BENCHMARK(BM_CamtrapDpExport)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

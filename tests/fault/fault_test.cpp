// Field data under ordinary faults, seen from outside: the real binary against a MariaDB of the
// suite's own that the tests stop and start, kill -9 at random moments, partners that answer
// nonsense. Every check ends in exact counts of what went in and what came out.
//
// Sizes scale with RANVEL_FAULT_SCALE (a factor, default 1), the database outage lasts
// RANVEL_FAULT_OUTAGE_S seconds (default 30), and the random moments follow RANVEL_FAULT_SEED
// (default: a fresh seed, printed with every failure). RANVEL_FAULT_BATCH sets the binary's
// ingest.batch (default: the binary's own).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json/serialize.hpp>
#include <zlib.h>

#include "e2e/harness.h"
#include "fault/inputs.h"
#include "fault/mariadb_instance.h"
#include "openapi/testing/fake_partner.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"

namespace {

namespace fs = std::filesystem;
using e2e::Service;
using fault::Camera;
using fault::CameraFile;
using fault::Count;
using fault::Deliver;
using fault::DropCamera;
using fault::Eventually;
using fault::FilesBelow;
using fault::Join;
using fault::kHabitat;
using fault::PrepareCameras;
using fault::Slurp;
using openapi_testing::FakePartner;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

fault::MariaDbInstance* g_db = nullptr;

// One server for the whole suite: creating a data directory costs seconds on a busy machine.
class DbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_db = new fault::MariaDbInstance();
    g_db->ExportEnvironment();
  }
  void TearDown() override {
    delete g_db;
    g_db = nullptr;
  }
};
[[maybe_unused]] ::testing::Environment* const kDbEnvironment =
    ::testing::AddGlobalTestEnvironment(new DbEnvironment);

double EnvNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  return end && *end == '\0' && d > 0 ? d : fallback;
}

int Scaled(int n) { return std::max(1, static_cast<int>(std::lround(n * EnvNumber("RANVEL_FAULT_SCALE", 1)))); }

uint32_t Seed() {
  double s = EnvNumber("RANVEL_FAULT_SEED", 0);
  return s > 0 ? static_cast<uint32_t>(s) : std::random_device{}();
}

// FNV-1a of the sensor name: the zorid of a sensor made from MQTT messages.
uint32_t Fnv(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// user + system CPU time of a process in clock ticks, -1 when it cannot be read.
int64_t CpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  // Fields after the command name start at field 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

struct LogSize {
  int64_t records = 0;  // log records: a line that starts with "- " and a time stamp
  int64_t bytes = 0;
};

LogSize MeasureLogs(const Service& s) {
  LogSize out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(s.Path("logs"), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path());
    std::string line;
    while (std::getline(in, line)) {
      out.bytes += static_cast<int64_t>(line.size()) + 1;
      if (line.size() > 3 && line[0] == '-' && line[1] == ' ' && line[2] >= '0' && line[2] <= '9') ++out.records;
    }
  }
  out.bytes += static_cast<int64_t>(s.Stderr().size());
  return out;
}

// Prints the figures of a run, passed or failed, for the notes of whoever runs the suite.
void Figures(const std::string& text) { std::cout << "[ figures  ] " << text << std::endl; }

// Points TMPDIR (where the binary decompresses record streams) at a directory of the test, so
// that its leftovers can be listed; restored afterwards.
class TmpDirGuard {
 public:
  explicit TmpDirGuard(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir);
    if (const char* old = std::getenv("TMPDIR")) old_ = old, had_ = true;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirGuard() {
    if (had_) ::setenv("TMPDIR", old_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, old_;
  bool had_ = false;
};

// ---- The inputs: camera files, sensor files, record streams ----

// Sensor file i: device dev<i % 25>, a soil humidity that no other file of the run carries.
const int kSensorDevices = 25;
std::string SensorDevice(int i) { return "dev" + std::to_string(i % kSensorDevices); }

void DropSensorFile(Service& s, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "s%05d.meta", i);
  Deliver(s.Path(std::string("sensor/") + name),
          "/up/x/" + SensorDevice(i) + R"( {"soilH":)" + std::to_string(1000 + i) + "}");
}

std::string StreamRecord(const std::string& msg) {
  std::string r(8, '\0');
  const std::string topic = "sensor/up/x/stream";
  r += '\x01';
  r += static_cast<char>(topic.size());
  r += static_cast<char>(msg.size() & 0xff);
  r += static_cast<char>(msg.size() >> 8);
  return r + topic + msg;
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A record stream announced by an iot meta file: a marker record, then one reading per record.
void DropStream(Service& s, const std::string& stem, int64_t zorid, const std::vector<std::string>& readings) {
  std::string data = StreamRecord("SaiTong");
  for (const auto& r : readings) data += StreamRecord(r);
  Deliver(s.Path("torv/" + stem + ".body"), Gzip(data));
  Deliver(s.Path("torv/" + stem + ".meta"), R"({"data_type":"iot","zorid":")" + std::to_string(zorid) +
                                                R"(","newwork":"4g","x_habitat":"H1-C2-20240101","uuid":")" + stem +
                                                R"("})");
}

const int64_t kStreamZorid = 7001;

std::vector<std::string> StreamReadings(int n) {
  std::vector<std::string> out;
  for (int k = 1; k <= n; ++k) out.push_back(R"({"soilT":)" + std::to_string(k) + "}");
  return out;
}

// What a run put in and what came out, counted the same way for the outage and the kills.
struct Outcome {
  int64_t resources = 0, closed_requests = 0, queued_records = 0;
  int64_t file_logs = 0, file_logs_distinct = 0, stream_logs = 0, stream_logs_distinct = 0;
  std::vector<std::string> missing_targets;  // camera files without their bytes at the target
  std::vector<std::string> closed_without_file;
  std::vector<std::string> leftovers;  // inputs, temporary files, files moved aside
  bool operator==(const Outcome& o) const {
    return resources == o.resources && closed_requests == o.closed_requests && queued_records == o.queued_records &&
           file_logs == o.file_logs && stream_logs == o.stream_logs && leftovers == o.leftovers;
  }
};

Outcome Measure(Service& s, int cameras, const std::string& tmpdir) {
  Outcome o;
  o.resources = Count(s, "SELECT COUNT(*) AS n FROM resource");
  o.closed_requests = Count(s, "SELECT COUNT(*) AS n FROM sync_resource WHERE hd_state=3 OR video_state=3");
  o.queued_records = Count(s, "SELECT COUNT(*) AS n FROM openapi_data WHERE type='ircam_data'");
  o.file_logs = Count(s, "SELECT COUNT(*) AS n FROM sensor_log WHERE zorid<>?", {kStreamZorid});
  o.file_logs_distinct = Count(s, "SELECT COUNT(DISTINCT zorid, props) AS n FROM sensor_log WHERE zorid<>?", {kStreamZorid});
  o.stream_logs = Count(s, "SELECT COUNT(*) AS n FROM sensor_log WHERE zorid=?", {kStreamZorid});
  o.stream_logs_distinct = Count(s, "SELECT COUNT(DISTINCT props) AS n FROM sensor_log WHERE zorid=?", {kStreamZorid});
  std::set<std::string> ids;
  for (int i = 1; i <= cameras; ++i) {
    CameraFile c = Camera(i);
    ids.insert(c.id);
    if (Slurp(s.Path("dfs/" + c.id)) != c.body) o.missing_targets.push_back(c.id);
  }
  std::set<std::string> targets;
  for (const auto& f : FilesBelow(s.Path("dfs"))) {
    targets.insert(f);
    if (!ids.count(f)) o.leftovers.push_back("dfs/" + f);
  }
  sqlet::Rows rows = s.Db().Query("SELECT id FROM sync_resource WHERE hd_state=3 OR video_state=3");
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    if (!targets.count(r.Str("id"))) o.closed_without_file.push_back(r.Str("id"));
    return true;
  });
  for (const auto& f : FilesBelow(s.Path("torv"))) o.leftovers.push_back("torv/" + f);
  for (const auto& f : FilesBelow(s.Path("sensor"))) o.leftovers.push_back("sensor/" + f);
  for (const auto& f : FilesBelow(tmpdir)) o.leftovers.push_back("tmp/" + f);
  return o;
}

std::string Describe(const Outcome& o) {
  std::ostringstream m;
  m << "resource rows " << o.resources << ", closed requests " << o.closed_requests << ", queued open-API records "
    << o.queued_records << ", sensor_log rows from files " << o.file_logs << " (" << o.file_logs_distinct
    << " distinct), from the stream " << o.stream_logs << " (" << o.stream_logs_distinct
    << " distinct), camera files missing at the target " << o.missing_targets.size() << ", leftovers "
    << o.leftovers.size();
  return m.str();
}

// Polls until done() holds, or until nothing changed for `quiet` (work has ended, complete or
// not), or `limit` passed. Returns the last outcome.
Outcome WaitForOutcome(const std::function<Outcome()>& measure, const std::function<bool(const Outcome&)>& done,
                       seconds quiet, seconds limit) {
  auto end = Clock::now() + limit;
  Outcome last = measure();
  auto changed = Clock::now();
  while (!done(last) && Clock::now() < end && Clock::now() - changed < quiet) {
    std::this_thread::sleep_for(milliseconds(500));
    Outcome now = measure();
    if (!(now == last)) changed = Clock::now();
    last = now;
  }
  return last;
}

// The expectations shared by the outage and the kill runs.
void ExpectEverythingStoredOnce(const Outcome& o, int cameras, int sensor_files, int records) {
  const int photos = cameras - cameras / 5;
  const struct {
    const char* what;
    int64_t want, seen;
  } counts[] = {
      {"resource rows", cameras, o.resources},
      {"requests closed (hd_state/video_state 3)", cameras, o.closed_requests},
      {"open-API records queued for photos", photos, o.queued_records},
      {"sensor_log rows from sensor files", sensor_files, o.file_logs},
      {"distinct readings among them", sensor_files, o.file_logs_distinct},
      {"sensor_log rows from the record stream", records, o.stream_logs},
      {"distinct readings among them", records, o.stream_logs_distinct},
      {"camera files missing at the target", 0, static_cast<int64_t>(o.missing_targets.size())},
      {"closed requests whose file is missing", 0, static_cast<int64_t>(o.closed_without_file.size())},
      {"files left behind (inputs, temporary files, files moved aside)", 0, static_cast<int64_t>(o.leftovers.size())},
  };
  for (const auto& c : counts) EXPECT_EQ(c.seen, c.want) << c.what << ": expected " << c.want << ", seen " << c.seen;
  EXPECT_TRUE(o.missing_targets.empty()) << "missing at the target: " << Join(o.missing_targets);
  EXPECT_TRUE(o.closed_without_file.empty()) << "closed without a file: " << Join(o.closed_without_file);
  EXPECT_TRUE(o.leftovers.empty()) << "left behind: " << Join(o.leftovers);
}

Service::Options Prepared() {
  Service::Options o;
  o.start = false;
  o.dump_limit = 48 * 1024;
  if (double batch = EnvNumber("RANVEL_FAULT_BATCH", 0); batch > 0) {
    o.extra_yaml = "ingest:\n  batch: " + std::to_string(static_cast<int>(batch)) + "\n";
  }
  return o;
}

// Waits until the binary has died by its own hand (gone, or a zombie not yet reaped); false
// when it still runs after limit.
bool DiedWithin(const Service& s, seconds limit) {
  const auto end = Clock::now() + limit;
  while (s.Running()) {
    std::ifstream in("/proc/" + std::to_string(s.Pid()) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

// The service's background workers, counted generously: meta files, clean-up, sensor files,
// the four on-demand workers, packer, collector, sender, open-API clean-up, downloads clean-up.
constexpr int kWorkers = 13;
// "A few" records per worker and back-off step.
constexpr int kRecordsPerStep = 3;

TEST(Fault, DatabaseOutageKeepsEveryInputAndStoresItOnceAfterwards) {
  const int cameras = Scaled(40), sensor_files = Scaled(40), records = Scaled(200);
  const double outage_s = EnvNumber("RANVEL_FAULT_OUTAGE_S", 30);
  Service::Options opts = Prepared();
  Service s(opts);
  TmpDirGuard tmp(s.Path("tmp"));
  PrepareCameras(s, cameras);
  fs::create_directories(s.Path("sensor"));
  s.Start();
  std::this_thread::sleep_for(seconds(2));  // the workers reach their idle rhythm

  ASSERT_NO_THROW(g_db->Stop());
  const auto t0 = Clock::now();
  const int64_t cpu0 = CpuTicks(s.Pid());
  const LogSize logs0 = MeasureLogs(s);
  // Half of every kind arrives as the database goes away, the rest half-way through.
  auto drop = [&](int part) {
    for (int i = 1; i <= cameras; ++i)
      if ((i % 2) == part) DropCamera(s, i);
    for (int i = 1; i <= sensor_files; ++i)
      if ((i % 2) == part) DropSensorFile(s, i);
    if (part == 0) DropStream(s, "iot0001", kStreamZorid, StreamReadings(records));
  };
  drop(0);
  std::this_thread::sleep_until(t0 + milliseconds(static_cast<int64_t>(outage_s * 500)));
  drop(1);
  std::this_thread::sleep_until(t0 + milliseconds(static_cast<int64_t>(outage_s * 1000)));
  const int64_t cpu1 = CpuTicks(s.Pid());
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const LogSize logs1 = MeasureLogs(s);
  const size_t inputs_in = static_cast<size_t>(2 * cameras + sensor_files + 2);
  const size_t inputs_kept = FilesBelow(s.Path("torv")).size() + FilesBelow(s.Path("sensor")).size();
  ASSERT_NO_THROW(g_db->Start());

  // Nothing can be stored while the database is away, so nothing may be deleted.
  EXPECT_EQ(inputs_kept, inputs_in) << "input files present at the end of the outage: expected " << inputs_in
                                    << ", seen " << inputs_kept << " (" << Join(FilesBelow(s.Path("torv"))) << "; "
                                    << Join(FilesBelow(s.Path("sensor"))) << ")";
  ASSERT_GE(cpu0, 0);
  ASSERT_GE(cpu1, cpu0);
  const double cpu_share = static_cast<double>(cpu1 - cpu0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall;
  EXPECT_LT(cpu_share, 0.05) << "CPU of one core used during the " << wall << " s outage: " << cpu_share * 100
                             << " % (" << (cpu1 - cpu0) << " ticks)";
  // A back-off that starts at 1 s and doubles fails about log2(outage)+2 times.
  const int steps = static_cast<int>(std::ceil(std::log2(outage_s))) + 2;
  const int64_t record_bound = static_cast<int64_t>(kWorkers) * steps * kRecordsPerStep;
  EXPECT_LE(logs1.records - logs0.records, record_bound)
      << "log records written during the outage: " << (logs1.records - logs0.records) << " (" << (logs1.bytes - logs0.bytes)
      << " bytes); bound " << kWorkers << " workers x " << steps << " back-off steps x " << kRecordsPerStep;

  // Back again: the service goes on by itself, every item stored exactly once.
  Outcome o = WaitForOutcome(
      [&] { return Measure(s, cameras, tmp.dir()); },
      [&](const Outcome& m) {
        return m.resources == cameras && m.file_logs == sensor_files && m.stream_logs == records && m.leftovers.empty() &&
               m.missing_targets.empty();
      },
      seconds(45), seconds(150));
  std::ostringstream fig;
  fig << "outage " << wall << " s: inputs " << inputs_in << ", kept " << inputs_kept << "; CPU " << cpu_share * 100
      << " % of one core; log records +" << (logs1.records - logs0.records) << " (+" << (logs1.bytes - logs0.bytes)
      << " bytes, bound " << record_bound << " records); afterwards: " << Describe(o);
  Figures(fig.str());
  SCOPED_TRACE("after the outage: " + Describe(o));
  ExpectEverythingStoredOnce(o, cameras, sensor_files, records);
}

TEST(Fault, KillsDuringIngestionStoreEveryItemExactlyOnce) {
  const int cameras = Scaled(500), sensor_files = Scaled(500), records = Scaled(1000), kills = Scaled(20);
  const uint32_t seed = Seed();
  SCOPED_TRACE("RANVEL_FAULT_SEED=" + std::to_string(seed));
  std::mt19937 gen(seed);
  Service s(Prepared());
  TmpDirGuard tmp(s.Path("tmp"));
  PrepareCameras(s, cameras);
  fs::create_directories(s.Path("sensor"));
  s.Start();

  // The inputs arrive in batches over about the time the kills take, so that kills land while
  // every kind of input is being handled; the stream comes a third of the way in.
  const int batches = 40;
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    for (int b = 0; b < batches; ++b) {
      for (int i = 1; i <= cameras; ++i)
        if (i % batches == b) DropCamera(s, i);
      for (int i = 1; i <= sensor_files; ++i)
        if (i % batches == b) DropSensorFile(s, i);
      if (b == batches / 3) DropStream(s, "iot0001", kStreamZorid, StreamReadings(records));
      std::this_thread::sleep_for(milliseconds(300));
    }
    fed = true;
  });
  std::uniform_int_distribution<int> pause_ms(50, 1200);
  int restarts_failed = 0;
  std::string restart_error;
  for (int k = 0; k < kills; ++k) {
    std::this_thread::sleep_for(milliseconds(pause_ms(gen)));
    s.Stop();  // SIGKILL
    try {
      s.Start();
    } catch (const std::exception& e) {
      ++restarts_failed;
      restart_error = e.what();
      try {
        s.Start();
      } catch (const std::exception&) {
      }
    }
  }
  feeder.join();
  ASSERT_TRUE(fed.load());
  EXPECT_EQ(restarts_failed, 0) << "restarts that failed: " << restarts_failed << ", last: " << restart_error;
  if (!s.Running()) s.Start();

  Outcome o = WaitForOutcome(
      [&] { return Measure(s, cameras, tmp.dir()); },
      [&](const Outcome& m) {
        return m.resources == cameras && m.file_logs == sensor_files && m.stream_logs == records && m.leftovers.empty() &&
               m.missing_targets.empty() && m.closed_requests == cameras;
      },
      seconds(30), seconds(180));
  Figures("seed " + std::to_string(seed) + ", " + std::to_string(kills) + " kills, in: " + std::to_string(cameras) +
          " camera files, " + std::to_string(sensor_files) + " sensor files, a stream of " + std::to_string(records) +
          " records; out: " + Describe(o) + "; left behind: " + Join(o.leftovers));
  SCOPED_TRACE("after " + std::to_string(kills) + " kills: " + Describe(o));
  ExpectEverythingStoredOnce(o, cameras, sensor_files, records);
}

// The binary dies (as by kill -9) at the two moments a batch of camera files is most exposed:
// its files renamed into place with its rows not yet committed, and its rows committed with
// its inputs not yet removed. A restart stores every file exactly once and leaves nothing.
TEST(Fault, KillsAtBatchBoundariesStoreEveryFileOnce) {
  const int cameras = Scaled(40), batch = 8;
  const struct {
    const char* point;
    int64_t rows_at_death;  // the first batch's, once committed
  } points[] = {{"ingest_renamed", 0}, {"ingest_committed", batch}};
  for (const auto& p : points) {
    SCOPED_TRACE(p.point);
    Service::Options opts = Prepared();
    opts.extra_yaml = "ingest:\n  batch: " + std::to_string(batch) + "\n";
    Service s(opts);
    TmpDirGuard tmp(s.Path("tmp"));
    PrepareCameras(s, cameras);
    for (int i = 1; i <= cameras; ++i) DropCamera(s, i);
    ::setenv("RANVEL_CRASH_AT", p.point, 1);
    try {
      s.Start();  // the first pass may kill it before it listens
    } catch (const std::exception&) {
    }
    ::unsetenv("RANVEL_CRASH_AT");
    ASSERT_TRUE(DiedWithin(s, seconds(60))) << "never reached " << p.point;
    s.Stop();  // reaps it
    Outcome dead = Measure(s, cameras, tmp.dir());
    EXPECT_EQ(dead.resources, p.rows_at_death);
    // Every input is still there (the leftovers are the inputs), and no temporary copy.
    EXPECT_EQ(FilesBelow(s.Path("torv")).size(), static_cast<size_t>(2 * cameras));
    for (const auto& f : FilesBelow(s.Path("dfs"))) EXPECT_EQ(f.find(".part"), std::string::npos) << f;
    EXPECT_EQ(FilesBelow(s.Path("dfs")).size(), static_cast<size_t>(batch)) << "the first batch's files in place";

    s.Start();
    Outcome o = WaitForOutcome(
        [&] { return Measure(s, cameras, tmp.dir()); },
        [&](const Outcome& m) { return m.resources == cameras && m.leftovers.empty() && m.closed_requests == cameras; },
        seconds(30), seconds(120));
    Figures(std::string(p.point) + ": " + Describe(o));
    EXPECT_EQ(o.resources, cameras);
    EXPECT_EQ(o.closed_requests, cameras);
    EXPECT_EQ(o.queued_records, cameras - cameras / 5);
    EXPECT_TRUE(o.missing_targets.empty()) << Join(o.missing_targets);
    EXPECT_TRUE(o.closed_without_file.empty()) << Join(o.closed_without_file);
    EXPECT_TRUE(o.leftovers.empty()) << Join(o.leftovers);
  }
}

// ---- The console's edits and a sensor's steady readings, on both roads ----

struct Road {
  const char* name;
  // Sends one reading for sensor `device` (an index); returns the zorid of its row.
  std::function<int64_t(Service&, int device, const std::string& payload, int seq)> send;
};

TEST(Fault, SensorRowsKeepConsoleEditsAndStayOnlineWithSteadyReadings) {
  Service s(Prepared());
  fs::create_directories(s.Path("sensor"));
  s.Start();
  const std::string token = s.Login();
  const std::string reading = R"({"soilH":253,"soilT":215})";

  const Road roads[] = {
      {"sensor file",
       [](Service& svc, int device, const std::string& payload, int seq) -> int64_t {
         std::string name = "road" + std::to_string(device);
         Deliver(svc.Path("sensor/m" + std::to_string(device) + "_" + std::to_string(seq) + ".meta"),
                 "/up/x/" + name + " " + payload);
         return Fnv(name + "_1");
       }},
      {"record stream",
       [](Service& svc, int device, const std::string& payload, int seq) -> int64_t {
         int64_t zorid = 8000 + device;
         DropStream(svc, "iot" + std::to_string(device) + "_" + std::to_string(seq), zorid, {payload});
         return zorid;
       }},
  };
  struct Sensor {
    const Road* road;
    bool renamed;  // else: silent for three hours, then the same reading again
    int64_t zorid = 0;
  };
  std::vector<Sensor> sensors;
  for (const Road& r : roads)
    for (bool renamed : {true, false}) sensors.push_back({&r, renamed});

  auto logs = [&](int64_t zorid) { return Count(s, "SELECT COUNT(*) AS n FROM sensor_log WHERE zorid=?", {zorid}); };
  auto item = [&](int64_t zorid) -> boost::json::value {
    boost::json::value r = s.Get("/api/ui/sensor?t=" + token + "&type=soil-sensor&limit=100").Json();
    for (const auto& it : r.at("data").at("list").as_array())
      if (it.at("zorid").as_int64() == zorid) return it;
    return nullptr;
  };

  for (size_t d = 0; d < sensors.size(); ++d) sensors[d].zorid = sensors[d].road->send(s, static_cast<int>(d), reading, 1);
  for (const Sensor& x : sensors) {
    SCOPED_TRACE(std::string(x.road->name) + (x.renamed ? ", renamed" : ", steady"));
    ASSERT_TRUE(Eventually([&] { return logs(x.zorid) == 1; }, seconds(40))) << "first reading not stored";
  }
  for (const Sensor& x : sensors) {
    SCOPED_TRACE(std::string(x.road->name) + (x.renamed ? ", renamed" : ", steady"));
    if (x.renamed) {
      boost::json::value e = s.PostForm("/api/ui/sensor", "t=" + token + "&type=x&zorid=" + std::to_string(x.zorid) +
                                                              "&name=%E7%94%B0" + std::to_string(x.zorid % 100) +
                                                              "&longitude=116.4&latitude=39.9")
                                 .Json();
      ASSERT_EQ(e.at("code"), 200) << boost::json::serialize(e);
    } else {
      s.Db().Exec("UPDATE sensor SET updated = NOW(3) - INTERVAL 3 HOUR WHERE zorid=?", {x.zorid});
      boost::json::value it = item(x.zorid);
      ASSERT_TRUE(it.is_object());
      ASSERT_EQ(it.at("status"), 0) << "three hours without a reading shows offline";
    }
  }
  for (size_t d = 0; d < sensors.size(); ++d) sensors[d].road->send(s, static_cast<int>(d), reading, 2);
  for (const Sensor& x : sensors) {
    SCOPED_TRACE(std::string(x.road->name) + (x.renamed ? ", renamed" : ", steady"));
    ASSERT_TRUE(Eventually([&] { return logs(x.zorid) == 2; }, seconds(40)))
        << "second reading not stored: sensor_log rows " << logs(x.zorid);
  }
  for (const Sensor& x : sensors) {
    SCOPED_TRACE(std::string(x.road->name) + (x.renamed ? ", renamed" : ", steady"));
    EXPECT_EQ(Count(s, "SELECT COUNT(*) AS n FROM sensor WHERE zorid=?", {x.zorid}), 1);
    boost::json::value it = item(x.zorid);
    ASSERT_TRUE(it.is_object()) << "sensor missing from the list";
    if (x.renamed) {
      auto text = [&](const char* key) {
        const boost::json::value& v = it.at(key);
        return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
      };
      EXPECT_EQ(text("name"), "田" + std::to_string(x.zorid % 100)) << boost::json::serialize(it);
      EXPECT_EQ(text("longitude"), "116.4") << boost::json::serialize(it);
      EXPECT_EQ(text("latitude"), "39.9") << boost::json::serialize(it);
    } else {
      EXPECT_EQ(it.at("status"), 1) << "a reading just stored, yet: " << boost::json::serialize(it);
    }
  }
}

// ---- Partners ----

int64_t NowMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(Fault, PartnerAnsweringPlainTextCostsOneRequestPerPassAndGetsEverythingLater) {
  // Declared before the partner, whose threads use them until it is gone.
  std::atomic<bool> broken{true};
  std::mutex arrivals_mu;
  std::map<std::string, std::vector<Clock::time_point>> arrivals;  // guarded by arrivals_mu
  std::map<std::string, std::set<std::string>> accepted;            // guarded by arrivals_mu
  FakePartner partner;
  auto answer = [&](const http::Request& r) {
    std::lock_guard<std::mutex> l(arrivals_mu);
    arrivals[r.path].push_back(Clock::now());
    if (broken) return FakePartner::Reply{200, "OK"};
    accepted[r.path].insert(r.body);
    return FakePartner::Reply{200, openapi_testing::kAccepted};
  };
  partner.On("/ircam", answer);
  partner.On("/data", answer);
  Service s(Prepared());
  s.ExecFile(e2e::SourceDir() + "/schema/openapi_data.sql");
  std::ofstream(s.Path("openapi.yaml")) << "ircam_hb: " << partner.Url("/ircam") << "\nircam_data: "
                                        << partner.Url("/data") << "\n";
  const int rows = Scaled(20);
  const int64_t base = NowMs() - 60000;
  for (int i = 0; i < rows; ++i) {
    s.Db().Exec("INSERT INTO heartbeat (device_id, props, created) VALUES (?, ?, ?)",
                {100 + i, R"({"type":"camera","habitat":"R01-P)" + std::to_string(i) + R"(-x","power":50})", base + i});
    s.Db().Exec("INSERT INTO openapi_data (id, type, status, counts, props, created) VALUES (?, 'ircam_data', 1, 0, ?, ?)",
                {"queued-" + std::to_string(i), R"({"camera_code":"P)" + std::to_string(i) + R"("})", base + i});
  }
  struct Case {
    const char* what;
    const char* path;
    const char* type;
    size_t senders;  // workers that send this kind; each may reach the partner once per pass
  };
  // Heartbeats go out from the collector and, for what it recorded as pending, from the
  // sender; queued camera records only from the sender.
  const Case cases[] = {
      {"heartbeats", "/ircam", "ircam_hb", 2},
      {"queued camera records", "/data", "ircam_data", 1},
  };
  // The requests of one pass follow each other within milliseconds; passes are a second or
  // more apart. So a burst of requests is one pass's worth, whatever the pauses are.
  const auto largest_burst = [](const std::vector<Clock::time_point>& at) {
    size_t largest = 0, run = 0;
    for (size_t i = 0; i < at.size(); ++i) {
      run = (i > 0 && at[i] - at[i - 1] < milliseconds(150)) ? run + 1 : 1;
      largest = std::max(largest, run);
    }
    return largest;
  };
  const auto t0 = Clock::now();
  s.Start();
  std::this_thread::sleep_for(seconds(21));
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  std::map<std::string, size_t> broken_calls;
  std::map<std::string, size_t> bursts;
  {
    std::lock_guard<std::mutex> l(arrivals_mu);
    for (const Case& c : cases) {
      broken_calls[c.path] = arrivals[c.path].size();
      bursts[c.path] = largest_burst(arrivals[c.path]);
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_LE(bursts[c.path], c.senders)
        << "largest burst of requests (one pass) to a partner answering plain text: " << bursts[c.path]
        << ", expected at most " << c.senders << "; requests in " << elapsed << " s: " << broken_calls[c.path];
    EXPECT_EQ(Count(s, "SELECT COUNT(*) AS n FROM openapi_data WHERE type=? AND status=3", {c.type}), 0)
        << "rows given up although the partner was never heard";
  }

  broken = false;
  auto delivered = [&](const Case& c) {
    return Count(s, "SELECT COUNT(*) AS n FROM openapi_data WHERE type=? AND status=4", {c.type}) == rows;
  };
  Eventually([&] { return std::all_of(std::begin(cases), std::end(cases), delivered); }, seconds(45));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto n = [&](const std::string& where) {
      return Count(s, "SELECT COUNT(*) AS n FROM openapi_data WHERE type=? AND " + where, {c.type});
    };
    Figures(std::string(c.what) + ": " + std::to_string(broken_calls[c.path]) + " requests in " + std::to_string(elapsed) +
            " s of plain-text answers, largest burst " + std::to_string(bursts[c.path]) + "; afterwards rows " + std::to_string(n("1=1")) + ", delivered " +
            std::to_string(n("status=4")) + ", waiting as new (status 1) " + std::to_string(n("status=1")) +
            ", as failed attempts (status 2) " + std::to_string(n("status=2")) + ", given up " +
            std::to_string(n("status=3")));
    EXPECT_TRUE(delivered(c)) << "rows delivered after the partner answers JSON again: expected " << rows << ", seen "
                              << n("status=4") << "; rows of this kind " << n("1=1") << ", waiting as new "
                              << n("status=1") << ", as failed attempts " << n("status=2") << ", given up "
                              << n("status=3");
    std::lock_guard<std::mutex> l(arrivals_mu);
    EXPECT_EQ(accepted[c.path].size(), static_cast<size_t>(rows)) << "distinct messages the partner accepted";
  }
  EXPECT_TRUE(partner.Unexpected().empty());
}

// Kills the service (SIGKILL) and returns how many requests the partner has taken on path
// from it and its earlier runs. A request the process wrote before it died may still wait in a
// socket or on a partner thread that has not run yet; the count waits until the partner has
// closed every connection, which it does only after serving what came on it, so it holds
// everything the dead process sent. Nothing else talks to the partner meanwhile.
size_t KillAndCount(Service& s, const FakePartner& partner, const std::string& path) {
  s.Stop();
  const bool settled = Eventually([&] { return fault::OpenServerConnections(partner.Port()) == 0; }, seconds(60));
  EXPECT_TRUE(settled) << "connections to the partner still open 60 s after the kill: "
                       << fault::OpenServerConnections(partner.Port());
  return partner.Count(path);
}

// Messages the partner took again after a kill although it had taken them before that kill.
// received_at_kill[k] is what it had received when kill k landed, calls what it received in
// all. The last message before a kill may come again: the kill can always land after the
// partner took it and before the service learnt so. examples gets the first few bodies.
int OldResends(const std::vector<FakePartner::Received>& calls, const std::vector<size_t>& received_at_kill,
               std::vector<std::string>* examples) {
  int old_resends = 0;
  for (size_t k = 0; k < received_at_kill.size(); ++k) {
    size_t upto = received_at_kill[k];
    std::set<std::string> before;
    for (size_t i = 0; i + 1 < upto; ++i) before.insert(calls[i].body);  // all but the one in flight
    size_t next = k + 1 < received_at_kill.size() ? received_at_kill[k + 1] : calls.size();
    for (size_t i = upto; i < next; ++i) {
      if (before.count(calls[i].body)) {
        ++old_resends;
        if (examples->size() < 3) examples->push_back(calls[i].body);
      }
    }
  }
  return old_resends;
}

// The count at a kill holds a request the dead process sent but the partner took in only
// later (a busy partner thread): the request is held before the partner records it, the
// service is killed, started again and killed again once it moved on past that heartbeat,
// and only then is the held request let go. Counted at once after each kill, the held
// request would land after the second count and its heartbeat, re-sent by the second run
// before that count, would read as an old message sent again.
TEST(Fault, CountAtKillHoldsARequestThePartnerTakesInLate) {
  constexpr int kHeartbeats = 40;
  // How long the partner holds the one request: the count at the first kill waits for it.
  constexpr auto kHeld = seconds(5);
  // The partner holds the fifth request, so the first run is killed mid-pass.
  constexpr int kHeldRequest = 5;
  // Declared before the partner, whose threads use them until it is gone.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;        // guarded by mu: requests to /ircam that reached the partner's intake
  bool released = false;  // guarded by mu
  std::string held;       // guarded by mu: the body of the request held
  FakePartner partner;
  partner.On("/ircam", [](const http::Request&) { return FakePartner::Reply{}; });
  partner.BeforeRecording([&](const http::Request& r) {
    std::unique_lock<std::mutex> l(mu);
    if (r.path != "/ircam" || ++arrived != kHeldRequest) return;
    held = r.body;
    cv.notify_all();
    cv.wait_for(l, kHeld, [&] { return released; });
  });
  Service s(Prepared());
  std::ofstream(s.Path("openapi.yaml")) << "ircam_hb: " << partner.Url("/ircam") << "\n";
  const int64_t base = NowMs() - 3600000;
  for (int i = 0; i < kHeartbeats; ++i)
    s.Db().Exec("INSERT INTO heartbeat (device_id, props, created) VALUES (?, ?, ?)",
                {2000 + i, R"({"type":"camera","habitat":"R02-L)" + std::to_string(i) + R"(-x","power":50})",
                 base + i * 1000});
  s.Start();
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, seconds(60), [&] { return !held.empty(); })) << "no request came to be held";
  }
  std::vector<size_t> received_at_kill;
  received_at_kill.push_back(KillAndCount(s, partner, "/ircam"));
  ASSERT_NO_THROW(s.Start());
  const size_t first = received_at_kill.back();
  ASSERT_TRUE(Eventually([&] { return partner.Count("/ircam") >= first + 3; }, seconds(60)))
      << "the second run did not move on";
  received_at_kill.push_back(KillAndCount(s, partner, "/ircam"));
  {
    std::lock_guard<std::mutex> l(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_NO_THROW(s.Start());
  const std::string last_mark = std::to_string(base + (kHeartbeats - 1) * 1000);
  EXPECT_TRUE(Eventually([&] { return Slurp(s.Path("progress")) == last_mark; }, seconds(60)));
  s.Stop();

  std::vector<FakePartner::Received> calls = partner.Calls("/ircam");
  std::vector<std::string> examples;
  ASSERT_GE(first, 1u);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(calls[first - 1].body, held) << "the held request is the last one counted at the first kill";
  EXPECT_EQ(OldResends(calls, received_at_kill, &examples), 0) << "e.g. " << Join(examples);
  std::set<std::string> distinct;
  for (const auto& c : calls) distinct.insert(c.body);
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kHeartbeats)) << "distinct heartbeats delivered";
}

TEST(Fault, CollectorNeverResendsOldHeartbeatsAcrossKills) {
  const int heartbeats = Scaled(400), kills = Scaled(8);
  const uint32_t seed = Seed();
  SCOPED_TRACE("RANVEL_FAULT_SEED=" + std::to_string(seed));
  std::mt19937 gen(seed);
  FakePartner partner;
  // A partner that takes a little time, so that kills find the collector mid-pass.
  partner.On("/ircam", [](const http::Request&) {
    std::this_thread::sleep_for(milliseconds(8));
    return FakePartner::Reply{};
  });
  Service s(Prepared());
  std::ofstream(s.Path("openapi.yaml")) << "ircam_hb: " << partner.Url("/ircam") << "\n";
  const int64_t base = NowMs() - 3600000;
  for (int i = 0; i < heartbeats; ++i)
    s.Db().Exec("INSERT INTO heartbeat (device_id, props, created) VALUES (?, ?, ?)",
                {1000 + i, R"({"type":"camera","habitat":"R01-K)" + std::to_string(i) + R"(-x","power":50})",
                 base + i * 1000});
  s.Start();

  // What the partner had received when each kill landed.
  std::vector<size_t> received_at_kill;
  std::uniform_int_distribution<int> pause_ms(200, 1500);
  for (int k = 0; k < kills; ++k) {
    std::this_thread::sleep_for(milliseconds(pause_ms(gen)));
    received_at_kill.push_back(KillAndCount(s, partner, "/ircam"));
    ASSERT_NO_THROW(s.Start());
  }
  const std::string last_mark = std::to_string(base + (heartbeats - 1) * 1000);
  bool caught_up = Eventually([&] { return Slurp(s.Path("progress")) == last_mark; }, seconds(60));
  std::this_thread::sleep_for(seconds(3));  // a pass more, to see any late repeat

  std::vector<FakePartner::Received> calls = partner.Calls("/ircam");
  std::map<std::string, int> sends;
  for (const auto& c : calls) ++sends[c.body];
  int repeats = 0;
  for (const auto& [body, n] : sends) repeats += n - 1;
  // A kill can always land after the partner took a message and before the service learnt
  // it: that one message may come again. Anything received before it must not.
  std::vector<std::string> examples;
  const int old_resends = OldResends(calls, received_at_kill, &examples);
  std::ostringstream figures;
  figures << heartbeats << " heartbeats, " << kills << " kills: requests " << calls.size() << ", distinct messages "
          << sends.size() << ", repeats " << repeats << ", re-sent although received before the kill " << old_resends
          << ", progress mark " << (caught_up ? "caught up" : "at " + Slurp(s.Path("progress")));
  Figures(figures.str());
  SCOPED_TRACE(figures.str());
  EXPECT_TRUE(caught_up);
  EXPECT_EQ(sends.size(), static_cast<size_t>(heartbeats)) << "distinct heartbeats delivered";
  EXPECT_EQ(old_resends, 0) << "e.g. " << Join(examples);
  EXPECT_LE(repeats, kills) << "repeats beyond the one message in flight at each kill";
  const int64_t recorded = Count(s, "SELECT COUNT(*) AS n FROM openapi_data WHERE type='ircam_hb'");
  const int64_t done = Count(s, "SELECT COUNT(*) AS n FROM openapi_data WHERE type='ircam_hb' AND status=4");
  Figures("rows recorded " + std::to_string(recorded) + ", as delivered " + std::to_string(done));
  EXPECT_EQ(recorded, heartbeats) << "rows recorded, one per heartbeat: expected " << heartbeats << ", seen " << recorded;
  EXPECT_EQ(done, heartbeats) << "rows recorded as delivered: expected " << heartbeats << ", seen " << done;
}

}  // namespace

// Drain of a camera-file backlog, side by side in one run: N photos (real JPEG bytes, 50 KB)
// dropped at once into a fresh drop directory, drained by the release before group commit
// (--before) and by this build (--after), each against a fresh scratch database, and the floor
// of this machine measured in the same run: a minimal loop without the service doing the
// durable work per batch (copy and fsync each file, with write-back started after each copy
// and the fsyncs from 8 threads at once as the service does them, rename each, one directory
// fsync and one multi-row REPLACE per batch).
//
// A drain's rate is timed from the first committed photo to the last (the rows' `updated`
// stamps), so the worker's idle sleep before its first pass does not count. Printed per
// binary: photos/s, the ratio to the floor, /api/ui/device p50/p99 while idle and during the
// drain (one request at a time, at most 100 a second), and RSS while idle, at its peak during
// the drain and SETTLE seconds after it. The figures compare only within one run: the load
// average is printed beside.
// With --upstream-down S, instead: each binary for S seconds with its upstream on a closed
// port, and its RSS and log records (with a call stack or not) then.
//
//   eval "$(scripts/db env)"
//   build/bench/ingest_drain_bench --after build/src/ranvel --before <release>/src/ranvel \
//       [-n 5000] [--batch 64] [--settle 20] [--upstream-down S]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "sqlet/sqlet.h"
#include "support/svcdb.h"
#include "sys/crypto.h"
#include "sys/file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kPhotoBytes = 50 * 1024;
constexpr size_t kSyncThreads = 8;  // as the service syncs a batch's files
const std::string kHabitat = "B1-C2-20240501";

// A real baseline JPEG of a noisy gradient, padded with a comment segment to exactly
// kPhotoBytes (a decoder skips COM segments).
std::string MakeJpeg() {
  const int w = 320, h = 240;
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  std::mt19937 gen(7);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<unsigned char>((x * (c + 1) + y * 2 + gen() % 48) & 0xff);
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 80, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = &rgb[static_cast<size_t>(cinfo.next_scanline) * w * 3];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&cinfo);
  free(out);
  // After SOI: COM segments (FF FE, 2-byte length including itself) up to the size.
  std::string pad;
  size_t missing = jpeg.size() < kPhotoBytes ? kPhotoBytes - jpeg.size() : 0;
  while (missing >= 4) {
    size_t seg = std::min<size_t>(missing, 65535 + 2);
    if (missing - seg > 0 && missing - seg < 4) seg = missing - 4;
    size_t len = seg - 2;
    pad += "\xff\xfe";
    pad += static_cast<char>(len >> 8);
    pad += static_cast<char>(len & 0xff);
    pad += std::string(len - 2, 'x');
    missing -= seg;
  }
  return jpeg.substr(0, 2) + pad + jpeg.substr(2);
}

std::string Origin(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "IMAG%05d.JPG", i);
  return std::string("/sd/1") + std::to_string(i / 100000 % 10) + "0MEDIA/" + name;
}

std::string Meta(int i) {
  return R"({"data_type":"photo","zorid":"42","uuid":"p)" + std::to_string(i) + R"(","x_habitat":")" + kHabitat +
         R"(","x_originPath":")" + Origin(i) + R"(","x_shootTime":"1714600000","x_videoID":""})";
}

void Write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Drops n photos as the upstream does: body first, then its meta file.
void DropPhotos(const fs::path& torv, int n, const std::string& jpeg) {
  for (int i = 1; i <= n; ++i) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "m%06d", i);
    Write(torv / (std::string(stem) + ".body"), jpeg);
    Write(torv / (std::string(stem) + ".meta"), Meta(i));
  }
}

long RssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int FreePort() {
  for (int port = 20000 + static_cast<int>(std::stoul(sys::RandomHex(2), nullptr, 16) * 37 % 5000);; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct DrainFigures {
  double rate = 0;  // photos/s, first commit to last
  double idle_p50 = 0, idle_p99 = 0, drain_p50 = 0, drain_p99 = 0;  // ms
  long rss_idle = 0, rss_peak = 0, rss_after = 0;  // KiB
  size_t drain_requests = 0;
};

// One binary on a fresh scratch database and directory tree, started with -conf.
struct Instance {
  Instance(const std::string& binary, int batch, const std::string& torv_host) : db("drain") {
    dir = fs::temp_directory_path() / ("ingest_drain_" + sys::RandomHex(4));
    for (const char* d : {"torv", "dfs", "media", "download", "cache", "dst", "logs", "web", "admin"})
      fs::create_directories(dir / d);
    port = FreePort();
    pass = "pw-" + sys::RandomHex(6);
    sqlet::DSN dsn = db.Dsn();
    std::ostringstream y;
    y << "port: \"" << port << "\"\naddr: \"127.0.0.1:" << port << "\"\n"
      << "db_host: \"" << (dsn.host.empty() ? "127.0.0.1" : dsn.host) << "\"\ndb_user: \"" << dsn.user
      << "\"\ndb_pass: \"" << dsn.pass << "\"\ndb_name: \"" << db.Name() << "\"\n"
      << "mediapath: \"" << (dir / "media").string() << "\"\ndownloadpath: \"" << (dir / "download").string() << "\"\n"
      << "torv_path: \"" << (dir / "torv").string() << "\"\nfserve_path: \"" << (dir / "dfs").string() << "\"\n"
      << "fserve_dst_path: \"" << (dir / "dst").string() << "\"\nfserve_cache_path: \"" << (dir / "cache").string()
      << "\"\nsensorpath: \"" << dir.string() << "\"\nfserve_addr: \"http://127.0.0.1:9/\"\n"
      << "torv_host: \"" << torv_host << "\"\n"
      << "logging:\n  path: " << (dir / "logs").string() << "\n"
      << "gui:\n  users_path: " << (dir / "web").string() << "\n  admin_path: " << (dir / "admin").string() << "\n"
      << "dlogin:\n  user: ranger\n  name: ranger\n  pass: " << pass << "\n"
      << "ingest:\n  batch: " << batch << "\n";
    Write(dir / "ranvel.yaml", y.str());
    pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.c_str()) != 0) _exit(127);
      int out = ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::setenv("TZ", "Asia/Shanghai", 1);
      ::execl(binary.c_str(), binary.c_str(), "-conf", (dir / "ranvel.yaml").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    base = "http://127.0.0.1:" + std::to_string(port);
    for (auto end = Clock::now() + std::chrono::seconds(60); token.empty() && Clock::now() < end;) {
      try {
        http::ClientResponse r = client.Post(base + "/api/login", "application/x-www-form-urlencoded",
                                             "user=ranger&pass=" + pass + "&app=web", milliseconds(5000));
        size_t at = r.body.find("\"token\"");
        if (at != std::string::npos) {
          size_t q1 = r.body.find('"', r.body.find(':', at) + 1);
          token = r.body.substr(q1 + 1, r.body.find('"', q1 + 1) - q1 - 1);
        }
      } catch (const http::ClientError&) {
      }
      if (token.empty()) std::this_thread::sleep_for(milliseconds(100));
    }
    if (token.empty()) throw std::runtime_error(binary + " did not start: see " + (dir / "stdout").string());
  }
  ~Instance() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
  }
  // Log records, and those among them that carry a call stack.
  std::pair<int, int> LogRecords() const {
    int records = 0, stacks = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "logs")) {
      std::ifstream in(e.path());
      std::string line;
      while (std::getline(in, line)) {
        records += line.rfind("- ", 0) == 0;
        stacks += line == "  callstack:";
      }
    }
    return {records, stacks};
  }

  svcdb::ServiceDb db;
  fs::path dir;
  int port = 0;
  pid_t pid = -1;
  std::string pass, base, token;
  http::Client client;
};

DrainFigures Drain(const std::string& binary, int n, int batch, int settle_s, const std::string& jpeg) {
  // Started on an empty drop directory, so that the idle latency is measured idle; the photos
  // are dropped once it listens.
  Instance ranvel(binary, batch, "http://127.0.0.1:9");
  svcdb::ServiceDb& db = ranvel.db;
  http::Client& client = ranvel.client;
  const pid_t pid = ranvel.pid;
  const fs::path& dir = ranvel.dir;
  const std::string list = ranvel.base + "/api/ui/device?category=station&limit=10&t=" + ranvel.token;
  // One request every 10 ms at most, as a busy console might send them (back to back, they
  // would take a core of this machine from the drain).
  auto timed_get = [&] {
    auto t0 = Clock::now();
    client.Get(list, milliseconds(10000));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::this_thread::sleep_until(t0 + milliseconds(10));
    return ms;
  };
  DrainFigures f;
  std::vector<double> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(timed_get());
  f.idle_p50 = Percentile(idle, 0.50);
  f.idle_p99 = Percentile(idle, 0.99);

  f.rss_idle = RssKiB(pid);
  DropPhotos(dir / "torv", n, jpeg);
  std::vector<double> during;
  auto count = [&] { return db.Pool().QueryRow("SELECT COUNT(*) AS n FROM resource")->Int("n"); };
  auto last_poll = Clock::now();
  for (auto end = Clock::now() + std::chrono::minutes(30); Clock::now() < end;) {
    during.push_back(timed_get());
    if (Clock::now() - last_poll < milliseconds(200)) continue;
    last_poll = Clock::now();
    f.rss_peak = std::max(f.rss_peak, RssKiB(pid));
    if (count() >= n) break;
  }
  f.drain_requests = during.size();
  f.drain_p50 = Percentile(during, 0.50);
  f.drain_p99 = Percentile(during, 0.99);
  auto span = db.Pool().QueryRow(
      "SELECT COUNT(*) AS n, TIMESTAMPDIFF(MICROSECOND, MIN(updated), MAX(updated)) AS us FROM resource");
  const double us = static_cast<double>(span->Int("us"));
  f.rate = us > 0 ? static_cast<double>(span->Int("n") - 1) * 1e6 / us : 0;
  std::this_thread::sleep_for(std::chrono::seconds(settle_s));
  f.rss_after = RssKiB(pid);
  return f;
}

// The durable work of n photos in batches, without the service: per file a copy to a temporary
// name and its fsync, then the renames, one fsync of the target directory and one multi-row
// REPLACE of the batch's rows.
double Floor(int n, int batch, const std::string& jpeg) {
  svcdb::ServiceDb db("drain_floor");
  const fs::path dir = fs::temp_directory_path() / ("ingest_floor_" + sys::RandomHex(4));
  fs::create_directories(dir / "torv");
  fs::create_directories(dir / "dfs");
  DropPhotos(dir / "torv", n, jpeg);
  const std::string dfs = (dir / "dfs").string();
  auto t0 = Clock::now();
  for (int from = 1; from <= n; from += batch) {
    const int to = std::min(n, from + batch - 1);
    std::vector<std::pair<std::string, std::string>> renames;
    std::vector<std::unique_ptr<sys::UniqueFd>> outs;
    std::string sql =
        "REPLACE INTO resource (id,biotope,zorid,file_type,r_type_label,hd_meta_no,video_meta_no,place_date,shoot_ts,"
        "created) VALUES ";
    sqlet::Args args;
    for (int i = from; i <= to; ++i) {
      char stem[32];
      std::snprintf(stem, sizeof stem, "m%06d.body", i);
      const std::string id = kHabitat + "-" + std::to_string(i % 10) + std::to_string(i) + ".JPG";
      const std::string tmp = dfs + "/." + id + ".part", target = dfs + "/" + id;
      sys::UniqueFd in(::open((dir / "torv" / stem).c_str(), O_RDONLY | O_CLOEXEC));
      outs.push_back(std::make_unique<sys::UniqueFd>(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)));
      while (::copy_file_range(in.get(), nullptr, outs.back()->get(), nullptr, 1 << 30, 0) > 0) {
      }
      ::sync_file_range(outs.back()->get(), 0, 0, SYNC_FILE_RANGE_WRITE);  // write-back starts, as in the service
      renames.emplace_back(tmp, target);
      sql += i == from ? "(?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?)";
      for (sqlet::Value v : {sqlet::Value(id), sqlet::Value(kHabitat), sqlet::Value("42"), sqlet::Value(10),
                             sqlet::Value("高清图"), sqlet::Value("p" + std::to_string(i)), sqlet::Value(""),
                             sqlet::Value("20240501"), sqlet::Value(1714600000), sqlet::Value(1714700000)})
        args.push_back(v);
    }
    // Each file's fsync, several at once as the service does them.
    std::atomic<size_t> next{0};
    auto sync = [&] {
      for (size_t k; (k = next.fetch_add(1)) < outs.size();)
        if (::fsync(outs[k]->get()) != 0) throw std::runtime_error("fsync");
    };
    std::vector<std::thread> threads;
    for (size_t k = 1; k < std::min<size_t>(kSyncThreads, outs.size()); ++k) threads.emplace_back(sync);
    sync();
    for (auto& t : threads) t.join();
    outs.clear();
    for (const auto& [from_path, to_path] : renames)
      if (::rename(from_path.c_str(), to_path.c_str()) != 0) throw std::runtime_error("rename " + from_path);
    sys::UniqueFd d(::open(dfs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (::fsync(d.get()) != 0) throw std::runtime_error("fsync " + dfs);
    db.Pool().Exec(sql, args);
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  fs::remove_all(dir);
  return n / s;
}

// The binary with its upstream address on a loopback port nothing listens on, for `seconds`:
// its RSS (peak and at the end) and its log records, with those that carry a call stack.
void UpstreamDown(const std::string& binary, int seconds) {
  Instance ranvel(binary, 64, "http://127.0.0.1:" + std::to_string(FreePort()));
  long peak = 0;
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peak = std::max(peak, RssKiB(ranvel.pid));
  }
  auto [records, stacks] = ranvel.LogRecords();
  std::printf("upstream down %d s (%s): RSS peak %ld KiB, at the end %ld KiB; log records %d, with a call stack %d\n",
              seconds, fs::path(binary).filename().c_str(), peak, RssKiB(ranvel.pid), records, stacks);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  std::string before, after;
  int n = 5000, batch = 64, settle = 20, down = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--before") before = v;
    else if (k == "--after") after = v;
    else if (k == "-n") n = std::stoi(v);
    else if (k == "--batch") batch = std::stoi(v);
    else if (k == "--settle") settle = std::stoi(v);
    else if (k == "--upstream-down") down = std::stoi(v);
    else {
      std::cerr << "unknown flag " << k << "\n";
      return 2;
    }
  }
  if (after.empty()) {
    std::cerr << "usage: ingest_drain_bench --after BINARY [--before BINARY] [-n N] [--batch B] [--settle S] "
                 "[--upstream-down S]\n";
    return 2;
  }
  // The binaries run in directories of their own.
  if (!before.empty()) before = fs::absolute(before).string();
  after = fs::absolute(after).string();
  if (down > 0) {
    if (!before.empty()) UpstreamDown(before, down);
    UpstreamDown(after, down);
    return 0;
  }
  const std::string jpeg = MakeJpeg();
  std::printf("%d photos of %zu bytes (JPEG), batch %d, load average before: %s\n", n, jpeg.size(), batch,
              LoadAverage().c_str());
  const double floor = Floor(n, batch, jpeg);
  std::printf("floor                 %8.0f photos/s\n", floor);
  std::vector<std::pair<std::string, std::string>> runs;
  if (!before.empty()) runs.emplace_back("before", before);
  runs.emplace_back("after", after);
  double rate_before = 0;
  for (const auto& [label, bin] : runs) {
    DrainFigures f = Drain(bin, n, batch, settle, jpeg);
    if (label == "before") rate_before = f.rate;
    std::printf(
        "%-6s %-14s %8.0f photos/s  floor/rate %.2f  /api/ui/device p50/p99 idle %.1f/%.1f ms, during the drain "
        "%.1f/%.1f ms (%zu requests)  RSS idle %ld KiB, peak %ld KiB, %d s after %ld KiB\n",
        label.c_str(), fs::path(bin).filename().c_str(), f.rate, f.rate > 0 ? floor / f.rate : 0, f.idle_p50,
        f.idle_p99, f.drain_p50, f.drain_p99, f.drain_requests, f.rss_idle, f.rss_peak, settle, f.rss_after);
    if (label == "after" && rate_before > 0) std::printf("after/before %.2fx\n", f.rate / rate_before);
  }
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return 0;
}

/*
 * Builds the camera-file inputs for the fault and cluster suites and the helpers that inspect what
 * a service produced. Camera derives every field of file i from i alone, so PrepareCameras and
 * DropCamera agree on ids, uuids and names without sharing state. PrepareCameras must run before
 * DropCamera: it seeds the sync_resource rows and cache copies that the dropped files are matched
 * against. Count, OpenServerConnections and FilesBelow read the service's database, the kernel's
 * TCP tables and directories.
 */
#include "fault/inputs.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "e2e/harness.h"
#include "sys/crypto.h"

namespace fault {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using e2e::Service;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

void Deliver(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  // The temporary sits in the same directory, so the rename stays on one filesystem and the file
  // appears whole under its final name.
  fs::path tmp = p.parent_path() / ("." + p.filename().string() + ".incoming");
  std::ofstream(tmp, std::ios::binary) << data;
  fs::rename(tmp, p);
}

std::vector<std::string> FilesBelow(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Any directory error ends the walk, so a missing dir gives an empty list.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Join(const std::vector<std::string>& v, size_t limit) {
  std::string s;
  for (size_t i = 0; i < v.size() && i < limit; ++i) s += (i ? ", " : "") + v[i];
  // With 15 items and limit 12: twelve names, then ", ... (15 in all)".
  if (v.size() > limit) s += ", ... (" + std::to_string(v.size()) + " in all)";
  return s.empty() ? "none" : s;
}

int64_t Count(Service& s, const std::string& sql, const sqlet::Args& args) {
  // Tries six times, 300 ms apart, and rethrows the sixth failure; a query that returns no row
  // gives -1.
  for (int attempt = 0;; ++attempt) {
    try {
      auto r = s.Db().QueryRow(sql, args);
      return r ? r->Int("n") : -1;
    } catch (const std::exception& e) {
      if (attempt == 5) throw;
      std::this_thread::sleep_for(milliseconds(300));
    }
  }
}

int OpenServerConnections(int port) {
  // Server-side states before the server's own close: SYN_RECV (03), ESTABLISHED (01) and
  // CLOSE_WAIT (08, the peer's FIN read by the kernel, not yet by the server).
  const std::set<std::string> open = {"01", "03", "08"};
  // 127.0.0.1 as the tables write it: in network order, as IPv4 and as IPv4-mapped IPv6.
  const std::pair<const char*, std::string> tables[] = {{"/proc/net/tcp", "0100007F"},
                                                        {"/proc/net/tcp6", "0000000000000000FFFF00000100007F"}};
  int n = 0;
  for (const auto& [table, loopback] : tables) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // "  sl  local_address rem_address   st ...": local_address is ADDR:PORT in hex.
      std::istringstream fields(line);
      std::string sl, local, remote, st;
      // Lines with fewer than four fields are skipped.
      if (!(fields >> sl >> local >> remote >> st)) continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is hex: "0CEA" parses to 3306.
      if (local.substr(0, colon) == loopback && std::stoi(local.substr(colon + 1), nullptr, 16) == port &&
          open.count(st))
        ++n;
    }
  }
  return n;
}

const std::string kHabitat = "H7-C3-20240501";

namespace {

// The file server's layout: h[0]/h[1..2]/h[3..5]/name, h the MD5 of the name.
std::string HashPath(const std::string& name) {
  std::string h = sys::Md5Hex(name);
  return h.substr(0, 1) + "/" + h.substr(1, 2) + "/" + h.substr(3, 3) + "/" + name;
}

}  // namespace

CameraFile Camera(int i) {
  CameraFile c;
  c.i = i;
  // Files 5, 10, 15, … are videos.
  c.video = i % 5 == 0;
  char digits[16];
  // i = 7 gives "0007", so the stem is cam0007 and the origin is /sd/100MEDIA/IMAG0007.JPG.
  std::snprintf(digits, sizeof digits, "%04d", i);
  std::string ext = c.video ? "MP4" : "JPG";
  c.stem = std::string("cam") + digits;
  c.id = kHabitat + "-0" + digits + "." + ext;  // directory 100MEDIA gives the digit 0
  c.origin = std::string("/sd/100MEDIA/IMAG") + digits + "." + ext;
  c.uuid = (c.video ? "V-" : "P-") + std::to_string(i);
  c.meta = R"({"data_type":")" + std::string(c.video ? "video" : "photo") + R"(","zorid":"9001","module":"cam","uuid":")" +
           c.uuid + R"(","x_habitat":")" + kHabitat + R"(","x_originPath":")" + c.origin +
           R"(","x_shootTime":"1714600000","x_videoID":"","x_gateway":"gw"})";
  c.body = "camera body " + std::to_string(i) + ":";
  while (c.body.size() < 4096) c.body += static_cast<char>('a' + (c.body.size() * 7 + i) % 26);
  return c;
}

void PrepareCameras(Service& s, int n) {
  for (const char* t : {"resource", "sync_resource", "openapi_data", "sensor", "sensor_log"})
    s.ExecFile(e2e::SourceDir() + "/schema/" + t + ".sql");
  for (int i = 1; i <= n; ++i) {
    CameraFile c = Camera(i);
    // The uuid goes in the meta-number column of the file's kind and the other column stays empty;
    // that kind's state is 2 and the other's is 0.
    s.Db().Exec("INSERT INTO sync_resource (id,biotope,hd_meta_no,video_meta_no,zorid,hd_state,video_state) "
                "VALUES (?,?,?,?,9001,?,?)",
                {c.id, kHabitat, c.video ? "" : c.uuid, c.video ? c.uuid : "", c.video ? 0 : 2, c.video ? 2 : 0});
    if (!c.video) {
      // The cache name is the origin's last component, e.g. IMAG0007.JPG, placed under its MD5
      // layout.
      std::string name = c.origin.substr(c.origin.rfind('/') + 1);
      fs::create_directories(fs::path(s.Path("cache/" + HashPath(name))).parent_path());
      std::ofstream(s.Path("cache/" + HashPath(name)), std::ios::binary) << "cached " << i;
    }
  }
}

void DropCamera(Service& s, int i) {
  CameraFile c = Camera(i);
  // The meta is delivered last, so once it is visible the body already is.
  Deliver(s.Path("torv/" + c.stem + ".body"), c.body);
  Deliver(s.Path("torv/" + c.stem + ".meta"), c.meta);
}

}  // namespace fault

// Shared helpers of the ingestion tests: a scratch tree with drop, file-server and cache
// directories (also installed as $TMPDIR), meta and body writers, gzip and sensor records.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "biodiv/settings.h"
#include "ingest/proc_meta.h"
#include "sys/crypto.h"

namespace ingest_testing {

namespace fs = std::filesystem;

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void Put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// One gzip member of data.
inline std::string Gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// One record of the sensor stream layout: 12-byte header (topic length at 9, message length
// little-endian at 10-11), topic, message.
inline std::string SensorRecord(const std::string& topic, const std::string& message) {
  std::string h(12, '\0');
  h[9] = static_cast<char>(topic.size());
  h[10] = static_cast<char>(message.size() & 0xff);
  h[11] = static_cast<char>(message.size() >> 8);
  return h + topic + message;
}

// A camera meta file's JSON (members as the upstream writes them).
inline std::string CameraMeta(const std::string& data_type, const std::string& habitat, const std::string& origin,
                              const std::string& uuid, const std::string& shoot = "1714600000",
                              const std::string& zorid = "42", const std::string& video_id = "") {
  return R"({"data_type":")" + data_type + R"(","zorid":")" + zorid + R"(","uuid":")" + uuid +
         R"(","x_habitat":")" + habitat + R"(","x_originPath":")" + origin + R"(","x_shootTime":")" + shoot +
         R"(","x_videoID":")" + video_id + R"("})";
}

class ScratchTree {
 public:
  ScratchTree() : root_(fs::temp_directory_path() / ("ingest_" + sys::RandomHex(6))) {
    for (const char* d : {"torv", "dfs", "media", "cache", "dst", "tmp"}) fs::create_directories(root_ / d);
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    had_tmpdir_ = old != nullptr;
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  ~ScratchTree() {
    if (had_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  fs::path Path(const std::string& rel) const { return root_ / rel; }
  std::string Torv(const std::string& name) const { return (root_ / "torv" / name).string(); }
  ingest::MetaDirs Dirs() const {
    ingest::MetaDirs d;
    d.torv_path = (root_ / "torv").string();
    d.fserve_path = (root_ / "dfs").string();
    d.media_path = (root_ / "media").string();
    d.cache_path = (root_ / "cache").string();
    d.work_dir = (root_ / "tmp").string();
    d.failed.dir = (root_ / "failed").string();
    return d;
  }
  // Files of a directory below the root, by name.
  std::vector<std::string> List(const std::string& rel) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / rel)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path root_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

}  // namespace ingest_testing

#include "sensors/proc_sensor_sever.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/json/parse.hpp>

#include "ingest/file_routines.h"
#include "kelog/kelog.h"
#include "sensors/mqtt_client.h"
#include "sensors/vocabulary.h"
#include "service/config.h"
#include "service/store.h"
#include "service/worker.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"
#include "sys/file.h"

namespace service {

namespace fs = std::filesystem;

namespace {

constexpr char kBase[] = "sensor_sever";
constexpr std::chrono::seconds kIdleSleep{10};

std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// The payload as a JSON object; anything that does not decode to one gives an empty object.
boost::json::object DecodePayload(const std::string& payload) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(payload, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

bool GlobMeta(const std::string& name) { return name.size() >= 5 && name.ends_with(".meta"); }

}  // namespace

void StoreSensorMessage(sqlet::Operator& db, const std::string& topic, const std::string& payload, int64_t now_sec) {
  std::vector<std::string_view> seg = SplitAll(topic, '/');
  if (seg.size() != 4 || (seg[1] != "offline" && seg[1] != "up")) return;
  const std::string device(seg[3]);

  Translation t = TranslateMessage(DecodePayload(payload), SensorRoad::kMqtt);
  kelog::Log(std::string("sensorType") + (t.category ? std::string(t.category->name) : std::string()),
             {"basename", kBase});
  if (!t.category) return;

  const std::string name = kelog::Sprintf("%s_%d", {device, t.category->number});
  const uint32_t zorid = generateID(name);

  std::optional<sqlet::Record> stored = db.QueryRow("SELECT props FROM sensor WHERE name=?", {name});
  std::string old = stored ? stored->Str("props") : "";
  if (!old.empty()) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(old, ec);
    if (ec || !v.is_object())
      throw kelog::Error("stored readings of sensor " + name + " are not a JSON object: " +
                         (ec ? ec.message() : std::string("another JSON value")));
    for (const auto& kv : v.as_object())
      t.readings.try_emplace(std::string(kv.key()), Reading{kv.value(), false});  // new values win
    std::string props = sortMap(t.readings);
    kelog::Log("{{props}}", {"props", props, "basename", kBase});
    db.Exec("UPDATE sensor set props=? WHERE name=?", {props, name});
  } else {
    std::string props = sortMap(t.readings);
    kelog::Log("{{props}}", {"props", props, "basename", kBase});
    db.Exec("REPLACE INTO sensor (name,zorid, category, type, network, props, created) VALUES (?,?,?,?,?,?,?)",
            {name, zorid, "", std::string(t.category->name), "", props, now_sec});
  }
  db.Exec("INSERT INTO sensor_log(id,zorid,props)value(?,?,?)", {sys::UuidV4(), zorid, EncodeStandard(t.log)});
}

SensorFileWorker::SensorFileWorker(std::string dir, sqlet::Operator* db, const sys::Clock& clock)
    : dir_(std::move(dir)), db_(db), clock_(clock) {}

sqlet::Operator& SensorFileWorker::Db() { return db_ ? *db_ : DB(); }

bool SensorFileWorker::Pass() {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!GlobMeta(name)) continue;
    std::string path = it->path().string();
    if (stuck_.count(path)) continue;
    files.push_back(std::move(path));
  }
  if (ec) {
    kelog::Log("处理目录下meta文件:[{{err}}]", {"err", ec.message() + ": " + dir_, "basename", kBase});
    return false;
  }
  if (files.empty()) return false;
  std::sort(files.begin(), files.end());
  RunPass({"basename", kBase}, [&] {
    for (const std::string& f : files) HandleFile(f);
  });
  return true;
}

void SensorFileWorker::HandleFile(const std::string& path) {
  kelog::Log("sensor file {{path}}", {"path", path, "basename", kBase});
  std::string data;
  try {
    data = ReadFileToBytes(path);
  } catch (const std::exception& e) {
    std::string where = MoveAside(path);
    throw kelog::Error(std::string(e.what()) + (where.empty() ? "" : "; moved to " + where));
  }
  // From here on the file goes away however the handling ends.
  struct Remover {
    SensorFileWorker* w;
    const std::string& path;
    ~Remover() { w->Remove(path); }
  } remover{this, path};

  std::vector<std::string_view> fields = SplitAll(data, ' ');
  if (fields.size() < 2) throw kelog::Error("sensor file " + path + " holds no blank between topic and payload");
  std::string payload(fields[1]);
  kelog::Log("payload {{payload}}", {"payload", payload, "basename", kBase});
  StoreSensorMessage(Db(), std::string(fields[0]), payload, clock_.NowSec());
}

std::string SensorFileWorker::MoveAside(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return "";  // gone meanwhile: nothing to retry
  std::string failed = sys::JoinPath(dir_, kFailedSensorDir);
  std::string dest = sys::JoinPath(failed, sys::BaseName(path));
  fs::create_directories(failed, ec);
  if (!ec) {
    fs::rename(path, dest, ec);
    if (!ec) return dest;
  }
  fs::remove(path, ec);
  if (ec && fs::exists(fs::symlink_status(path, ec))) stuck_.insert(path);
  return "";
}

void SensorFileWorker::Remove(const std::string& path) {
  std::error_code ec;
  if (fs::remove(path, ec) || !ec) return;
  kelog::Log("sensor file {{path}} not removed: {{err}}", {"path", path, "err", ec.message(), "basename", kBase});
  if (fs::exists(fs::symlink_status(path, ec))) stuck_.insert(path);
}

void RunSensorFileWorker(SensorFileWorker& worker, sys::Sleeper& sleeper, const std::function<bool()>& keep_going) {
  while (keep_going()) {
    if (!worker.Pass()) sleeper.Sleep(kIdleSleep);
  }
}

void procSensorSever() {
  StartTask("sensor_sever", [] {
    // Started from this task's thread, which lives as long as the process: the client is
    // signalled when the thread (that is, the service) ends.
    MqttClientSpec spec;
    spec.script = sys::JoinPath(sys::DirName(config.file), "mqttclient.py");
    spec.mqtt_url = config.MqttUrl;
    spec.sensor_dir = config.SensorPath;
    MqttClientStart started = StartMqttClient(spec);
    if (started.pid > 0)
      kelog::Log("start mqtt client", {"pid", static_cast<int64_t>(started.pid), "script", spec.script});
    else
      kelog::Log("mqtt client not started: {{err}}; sensor files are still read from {{dir}}",
                 {"err", started.error, "dir", spec.sensor_dir});
    SensorFileWorker worker(config.SensorPath, nullptr, sys::RealClock());
    RunSensorFileWorker(worker, sys::RealSleeper(), [] { return true; });
  });
}

}  // namespace service

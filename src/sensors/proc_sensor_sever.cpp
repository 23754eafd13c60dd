#include "sensors/proc_sensor_sever.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/store.h"
#include "common/file_routines.h"
#include "common/worker.h"
#include "kelog/kelog.h"
#include "sensors/mqtt_client.h"
#include "sensors/vocabulary.h"
#include "sqlet/errors.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"
#include "sys/file.h"

namespace sensors {

namespace fs = std::filesystem;

namespace {

constexpr char kBase[] = "sensor_sever";
constexpr std::chrono::seconds kIdleSleep{10};

constexpr std::string_view kSelectReading = "SELECT id FROM sensor_log WHERE id=?";
constexpr std::string_view kLockSensor = "SELECT id, props FROM sensor WHERE zorid=? FOR UPDATE";
// `updated` is set explicitly (see StoreSensorMessage).
constexpr std::string_view kUpdateReadings = "UPDATE sensor set props=?, updated=? WHERE id=?";
constexpr std::string_view kInsertSensor =
    "INSERT INTO sensor (name,zorid, category, type, network, props, created, updated) VALUES (?,?,?,?,?,?,?,?)";
// A redo of a committed reading adds nothing.
constexpr std::string_view kInsertReading =
    "INSERT INTO sensor_log(id,zorid,props)value(?,?,?) ON DUPLICATE KEY UPDATE id=id";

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

bool GlobMeta(const std::string& name) { return name.size() >= 5 && name.ends_with(".meta"); }

// True when the failure lies in the message (or the row it updates) rather than in the
// database's state: the stored readings do not decode, or the server refused the data itself
// (SQLSTATE class 22, data exception, or 23, constraint violation). Any other failure (no
// connection, server gone, missing table, pool exhausted) is the database's, and the file
// waits for it.
bool MessageAtFault(const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const SensorMessageError&) {
    return true;
  } catch (const sqlet::DriverError& e) {
    return e.sqlstate().starts_with("22") || e.sqlstate().starts_with("23");
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string SensorReadingId(const std::string& base_name, std::string_view content) {
  // Derived from the file, not random: a file handled again after a crash between the commit
  // of its message and its removal yields the same id, which is already in sensor_log, so
  // the repeat stores nothing. The hash is shaped as a version-4 UUID (version nibble 4,
  // variant 10xx) so the id looks like every other reading id.
  std::string input = base_name;
  input += '\n';
  input.append(content);
  return sys::UuidFromSeed(input);
}

bool StoreSensorMessage(sqlet::Operator& db, const std::string& topic, const std::string& payload,
                        sys::TimePoint now, const std::string& reading_id) {
  std::vector<std::string_view> seg = SplitAll(topic, '/');
  if (seg.size() != 4 || (seg[1] != "offline" && seg[1] != "up")) return false;
  const std::string device(seg[3]);

  Translation t = TranslateMessage(DecodeSensorPayload(payload), SensorRoad::kMqtt);
  kelog::Log(std::string("sensorType") + (t.category ? std::string(t.category->name) : std::string()),
             {"basename", kBase});
  if (!t.category) return false;

  const std::string name = kelog::Sprintf("%s_%d", {device, t.category->number});
  const uint32_t zorid = generateID(name);

  if (db.QueryRow(kSelectReading, {reading_id})) return true;  // committed before

  // Found by zorid and never replaced: the console may have renamed the sensor or given it
  // coordinates, and those columns must survive its next message.
  std::optional<sqlet::Record> stored = db.QueryRow(kLockSensor, {zorid});
  if (stored) {
    std::string old = stored->Str("props");
    if (!old.empty()) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(old, ec);
      if (ec || !v.is_object())
        throw SensorMessageError("stored readings of sensor " + name + " are not a JSON object: " +
                                 (ec ? ec.message() : std::string("another JSON value")));
      for (const auto& kv : v.as_object())
        t.readings.try_emplace(std::string(kv.key()), Reading{kv.value(), false});  // new values win
    }
    std::string props = sortMap(t.readings);
    kelog::Log("{{props}}", {"props", props, "basename", kBase});
    // `updated` is set explicitly: identical readings leave the row unchanged, and the
    // column's ON UPDATE would not move, so a sensor repeating itself would look offline.
    db.Exec(kUpdateReadings, {props, now, stored->Str("id")});
  } else {
    std::string props = sortMap(t.readings);
    kelog::Log("{{props}}", {"props", props, "basename", kBase});
    db.Exec(kInsertSensor,
            {name, zorid, "", std::string(t.category->name), "", props,
             std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(), now});
  }
  db.Exec(kInsertReading,
          {reading_id, zorid, EncodeStandard(t.log)});
  return true;
}

SensorFileWorker::SensorFileWorker(std::string dir, sqlet::Pool* db, const sys::Clock& clock)
    : dir_(std::move(dir)), db_(db), clock_(clock) {}

sqlet::Pool& SensorFileWorker::Db() { return db_ ? *db_ : base::DB(); }

common::PassResult SensorFileWorker::Pass() {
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
    return common::PassResult::Good(kIdleSleep);
  }
  if (files.empty()) return common::PassResult::Good(kIdleSleep);
  std::sort(files.begin(), files.end());
  bool failed = false;
  int64_t done = 0;  // files stored (or dropped as never storable) in this pass
  for (const std::string& f : files) {
    Outcome o = HandleFile(f);
    if (o == Outcome::kDatabaseDown) return common::PassResult::Failed(done);
    if (o == Outcome::kFailed) failed = true;
    if (o == Outcome::kDone) ++done;
  }
  return failed ? common::PassResult::Failed(done) : common::PassResult::Good(common::Millis{0}, done);
}

SensorFileWorker::Outcome SensorFileWorker::HandleFile(const std::string& path) {
  kelog::Log("sensor file {{path}}", {"path", path, "basename", kBase});
  enum class Stage { kRead, kStore } stage = Stage::kRead;
  bool removable = false;
  std::exception_ptr err;
  kelog::Catch(&err, {"basename", kBase}, [&] {
    std::string data = common::ReadFileToBytes(path);
    std::vector<std::string_view> fields = SplitAll(data, ' ');
    if (fields.size() < 2) {
      removable = true;  // can never be stored: logged as a failure and removed
      throw kelog::Error("sensor file " + path + " holds no blank between topic and payload");
    }
    std::string payload(fields[1]);
    kelog::Log("payload {{payload}}", {"payload", payload, "basename", kBase});
    const std::string topic(fields[0]);
    const std::string id = SensorReadingId(sys::BaseName(path), data);
    const sys::TimePoint now = clock_.Now();
    stage = Stage::kStore;
    // One transaction per message: the sensor row and its sensor_log row go in together.
    sqlet::BeginRetry(Db(), [&](sqlet::Tx& tx) { StoreSensorMessage(tx, topic, payload, now, id); });
    removable = true;
  });
  if (removable) {
    strikes_.erase(path);
    Remove(path);
    return Outcome::kDone;
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {  // gone meanwhile: nothing to retry
    strikes_.erase(path);
    return Outcome::kDone;
  }
  if (stage == Stage::kStore && !MessageAtFault(err)) return Outcome::kDatabaseDown;
  Strike(path);
  return Outcome::kFailed;
}

void SensorFileWorker::Strike(const std::string& path) {
  int n = ++strikes_[path];
  if (n < kSensorFileAttempts) return;
  strikes_.erase(path);
  std::string where = MoveAside(path);
  if (!where.empty())
    kelog::Log("sensor file {{path}} failed {{n}} times in a row, moved to {{where}}",
               {"path", path, "n", n, "where", where, "basename", kBase});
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
  kelog::Log("sensor file {{path}} not moved to {{dir}}: {{err}}; skipped from now on",
             {"path", path, "dir", failed, "err", ec.message(), "basename", kBase});
  stuck_.insert(path);
  return "";
}

void SensorFileWorker::Remove(const std::string& path) {
  std::error_code ec;
  if (fs::remove(path, ec) || !ec) return;
  kelog::Log("sensor file {{path}} not removed: {{err}}", {"path", path, "err", ec.message(), "basename", kBase});
  if (fs::exists(fs::symlink_status(path, ec))) stuck_.insert(path);
}

std::unique_ptr<common::WorkerLoop> SensorFileLoop(SensorFileWorker& worker, const sys::Clock& clock, sys::Sleeper& sleeper) {
  return std::make_unique<common::WorkerLoop>(common::WorkerOptions{.name = kBase, .log_pairs = {"basename", kBase}},
                                      [&worker] { return worker.Pass(); }, clock, sleeper);
}

void procSensorSever(const SensorsSettings& settings) {
  auto* worker = new SensorFileWorker(settings.sensor_path, nullptr, sys::RealClock());  // lives as long as the process
  common::StartWorker(common::group::kSensorFiles, SensorFileLoop(*worker, sys::RealClock(), sys::RealSleeper()));

  MqttClientSpec spec;
  spec.script = settings.mqtt_script;
  spec.mqtt_url = settings.mqtt_url;
  spec.sensor_dir = settings.sensor_path;
  spec.client_id = settings.mqtt_client_id;
  auto* client = new MqttClientKeeper(spec);  // lives as long as the process
  // A thread of its own, not the file loop's: that loop may sleep a long back-off while the
  // database is down, and the client must stop as soon as the lease is lost. The thread lives
  // as long as the process, so the client is signalled when the service ends.
  common::StartTask("mqtt_client", [client, gate = common::GateOf(common::group::kSensorFiles)] {
    client->Watch(gate, kMqttClientWatchEvery, sys::RealSleeper(), [] { return true; });
  });
}

}  // namespace sensors

// The MQTT road: the sensor file worker that stores the messages the MQTT client program
// leaves in the sensor directory, and its launcher procSensorSever.
//
// A sensor file is named *.meta and holds one line: "<topic> <payload>". The topic has four
// segments split at "/", the second "up" or "offline", the fourth the device name.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "common/worker.h"
#include "kelog/error.h"
#include "sensors/settings.h"
#include "sys/clock.h"

namespace sqlet {
class Operator;
class Pool;
}  // namespace sqlet

namespace sensors {

// Where files that cannot be handled are moved, below the sensor directory.
inline constexpr char kFailedSensorDir[] = "failed";
// A file whose handling fails this many passes in a row for a reason other than an
// unreachable database is moved into kFailedSensorDir.
inline constexpr int kSensorFileAttempts = 5;

// Raised for a message that cannot be stored as it stands: the sensor's stored readings do
// not decode. Retrying it is useless until someone repairs the row.
class SensorMessageError : public kelog::Error {
 public:
  using kelog::Error::Error;
};

// The reading id of a sensor file: a version-4-shaped UUID text made from the MD5 of the
// file's base name and content, so the same file always yields the same id.
std::string SensorReadingId(const std::string& base_name, std::string_view content);

// Stores one sensor message and returns true; returns false, storing nothing, for a topic of
// another shape or a payload without dictionary keys. Rows: `sensor` found by its zorid
// (generateID of "<device>_<category number>"), inserted when missing, otherwise only its
// props (merged: new values win, earlier labels stay) and `updated` (= now) are written, so
// edits made in the console (name, coordinates) stay; and one `sensor_log` row with the id
// reading_id. A reading id already in `sensor_log` stores nothing more and returns true: the
// message was committed before. Run it inside a transaction so both rows go in together.
// Raises SensorMessageError when the stored readings do not decode, and whatever the
// database raises.
bool StoreSensorMessage(sqlet::Operator& db, const std::string& topic, const std::string& payload,
                        sys::TimePoint now, const std::string& reading_id);

// The sensor file worker. One instance per sensor directory; not thread-safe (one task).
class SensorFileWorker {
 public:
  // db: where rows go (borrowed; base::DB() when null); clock: the time of new rows.
  SensorFileWorker(std::string dir, sqlet::Pool* db, const sys::Clock& clock);

  // What became of one file.
  enum class Outcome {
    kDone,           // stored, or never storable; the file is gone (or skipped for good)
    kFailed,         // failed for a reason of its own; kept, or moved aside after
                     // kSensorFileAttempts failures in a row
    kDatabaseDown,   // the database failed; the file is kept for a later pass
  };

  // One pass: lists <dir>/*.meta in name order and handles each file. Good with a 10 s pause
  // when there was no file (or the directory cannot be listed, which is logged), good with no
  // pause when every file found was done. Failed (the loop backs off) when a file failed, or
  // at the first database failure, which ends the pass: the files not reached wait.
  common::PassResult Pass();

  // Handles one file: read, split into topic and payload, store the message in one
  // transaction (StoreSensorMessage), and remove the file once that has committed. A file
  // with no blank, or whose message stores nothing, is removed. Every failure is logged once
  // with the base name "sensor_sever".
  Outcome HandleFile(const std::string& path);

  const std::string& dir() const { return dir_; }

 private:
  sqlet::Pool& Db();
  // Counts one failure of path; moves it aside when it reached kSensorFileAttempts.
  void Strike(const std::string& path);
  // Moves a file aside; returns where it went ("" when it could not be moved).
  std::string MoveAside(const std::string& path);
  void Remove(const std::string& path);

  std::string dir_;
  sqlet::Pool* db_;
  const sys::Clock& clock_;
  std::map<std::string, int> strikes_;  // failures in a row of files still present
  std::set<std::string> stuck_;         // files that could be neither removed nor moved; skipped
};

// The worker's loop (named "sensor_sever"): its passes with their pauses and back-off.
std::unique_ptr<common::WorkerLoop> SensorFileLoop(SensorFileWorker& worker, const sys::Clock& clock, sys::Sleeper& sleeper);

// How often the MQTT client's keeper asks the sensor file group's gate.
inline constexpr std::chrono::milliseconds kMqttClientWatchEvery{1000};

// Starts the sensor file worker over settings.sensor_path, and a thread (living as long as the
// process) that runs the MQTT client program ("python3 <settings.mqtt_script>") while this
// instance holds the sensor file group (MqttClientKeeper). Returns at once. When the client
// cannot be started the reason is logged and the worker runs all the same (files may still
// be dropped by hand).
void procSensorSever(const SensorsSettings& settings);

}  // namespace sensors

// The MQTT road: the sensor file worker that stores the messages the MQTT client program
// leaves in the sensor directory, and its launcher procSensorSever.
//
// A sensor file is named *.meta and holds one line: "<topic> <payload>". The topic has four
// segments split at "/", the second "up" or "offline", the fourth the device name.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "sys/clock.h"

namespace sqlet {
class Operator;
}

namespace service {

// Where files that cannot be read are moved, below the sensor directory.
inline constexpr char kFailedSensorDir[] = "failed";

// Stores one sensor message. Returns quietly (storing nothing) for a topic of another shape
// or a payload without dictionary keys; raises on database failures or when stored readings
// do not decode. Rows: `sensor` named "<device>_<category number>" (zorid generateID(name)),
// its props merged (new values win, earlier labels stay), and one `sensor_log` row.
void StoreSensorMessage(sqlet::Operator& db, const std::string& topic, const std::string& payload, int64_t now_sec);

// The sensor file worker. One instance per sensor directory; not thread-safe (one task).
class SensorFileWorker {
 public:
  // db: where rows go (borrowed; service::DB() when null); clock: the time of new rows.
  SensorFileWorker(std::string dir, sqlet::Operator* db, const sys::Clock& clock);

  // One pass: lists <dir>/*.meta in name order and handles each file (below). A failure ends
  // the pass and is logged once under the base name "sensor_sever"; files not reached wait
  // for the next pass. Returns whether any file was found: when none was, the caller sleeps.
  bool Pass();

  // Handles one file: read, split, store (StoreSensorMessage), remove. The file is removed
  // whatever the outcome, except that a file that cannot be read is moved into
  // <dir>/failed/ (then the read failure is raised). A file that can be neither removed nor
  // moved is skipped by later passes, so no file is retried without pause.
  void HandleFile(const std::string& path);

  const std::string& dir() const { return dir_; }

 private:
  sqlet::Operator& Db();
  // Moves an unreadable file aside; returns where it went ("" when it could not be moved).
  std::string MoveAside(const std::string& path);
  void Remove(const std::string& path);

  std::string dir_;
  sqlet::Operator* db_;
  const sys::Clock& clock_;
  std::set<std::string> stuck_;  // files that could be neither removed nor moved; skipped
};

// Runs passes until keep_going() returns false (checked before each pass); sleeps 10 s
// after a pass that found no file.
void RunSensorFileWorker(SensorFileWorker& worker, sys::Sleeper& sleeper, const std::function<bool()>& keep_going);

// Starts the MQTT client program ("python3 <config dir>/mqttclient.py") and the sensor file
// worker task over config.SensorPath. Returns at once. When the client cannot be started the
// reason is logged and the worker runs all the same (files may still be dropped by hand).
void procSensorSever();

}  // namespace service

// Starting the MQTT client program: "python3 <script>" without waiting for it, with the
// broker address, the sensor directory and the client id in its environment; and keeping it
// running only while this instance runs the sensor file group.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

#include "sys/clock.h"

namespace sensors {

// Environment variables the client program reads.
inline constexpr char kMqttUrlEnv[] = "RANVEL_MQTT_URL";
inline constexpr char kSensorDirEnv[] = "RANVEL_SENSOR_DIR";
inline constexpr char kMqttClientIdEnv[] = "RANVEL_MQTT_CLIENT_ID";

struct MqttClientSpec {
  std::string interpreter = "python3";  // looked up in PATH unless it holds a "/"
  std::string script;                   // the one argument
  std::string mqtt_url;                 // passed as RANVEL_MQTT_URL
  std::string sensor_dir;               // passed as RANVEL_SENSOR_DIR
  // Passed as RANVEL_MQTT_CLIENT_ID when not empty. Every instance of one deployment gives the
  // same id, so whichever runs the client resumes the one persistent broker session (and the
  // broker drops an older connection of that id). Empty: the service's own environment is
  // passed as it is, and the program derives its id from the host name and the directory.
  std::string client_id;
};

struct MqttClientStart {
  pid_t pid = -1;     // the child, or -1 when it was not started
  std::string error;  // why it was not started
};

// Starts the program with the rest of the service's environment and working directory; its
// standard output and error are the service's. The child gets SIGTERM when the calling thread
// ends (call it from a thread that lives as long as the process) and inherits no descriptor
// but 0-2. A missing script or interpreter is reported in error, nothing is started. The
// caller owns the child: it must reap it (MqttClientKeeper does).
MqttClientStart StartMqttClient(const MqttClientSpec& spec);

// Runs the client program while this instance holds the sensor file group: started when the
// group's gate opens, stopped (SIGTERM, then SIGKILL after kMqttClientStopWait, and reaped)
// when it closes, so an instance that lost the group to another one leaves the broker
// session to that one. A program that exits by itself is logged and not restarted until
// the gate opens again. One thread calls Sync (the child is signalled when that thread
// ends, so it must live as long as the process); Pid is readable from any thread.
class MqttClientKeeper {
 public:
  explicit MqttClientKeeper(MqttClientSpec spec) : spec_(std::move(spec)) {}
  ~MqttClientKeeper() { Sync(false); }
  MqttClientKeeper(const MqttClientKeeper&) = delete;
  MqttClientKeeper& operator=(const MqttClientKeeper&) = delete;

  // open: whether this instance runs the group now. Notes an exit of the child, then starts
  // or stops it when the gate changed since the last call. Stopping waits for the child.
  void Sync(bool open);

  // Sync(gate()) every `every` (on `sleeper`) while keep_going(); an empty gate is open.
  void Watch(const std::function<bool()>& gate, std::chrono::milliseconds every, sys::Sleeper& sleeper,
             const std::function<bool()>& keep_going);

  // The running child, or -1.
  pid_t Pid() const { return pid_.load(std::memory_order_relaxed); }

 private:
  void Stop();

  const MqttClientSpec spec_;
  bool open_ = false;  // the gate as of the last Sync
  std::atomic<pid_t> pid_{-1};
};

// How long a stopped client may take to exit after SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::milliseconds kMqttClientStopWait{5000};

}  // namespace sensors

// Starting the MQTT client program: "python3 <script>" without waiting for it, with the
// broker address and the sensor directory in its environment.
#pragma once

#include <string>
#include <sys/types.h>

namespace sensors {

// Environment variables the client program reads.
inline constexpr char kMqttUrlEnv[] = "RANVEL_MQTT_URL";
inline constexpr char kSensorDirEnv[] = "RANVEL_SENSOR_DIR";

struct MqttClientSpec {
  std::string interpreter = "python3";  // looked up in PATH unless it holds a "/"
  std::string script;                   // the one argument
  std::string mqtt_url;                 // passed as RANVEL_MQTT_URL
  std::string sensor_dir;               // passed as RANVEL_SENSOR_DIR
};

struct MqttClientStart {
  pid_t pid = -1;     // the child, or -1 when it was not started
  std::string error;  // why it was not started
};

// Starts the program with the rest of the service's environment and working directory; its
// standard output and error are the service's. The child gets SIGTERM when the calling thread
// ends (call it from a thread that lives as long as the process) and inherits no descriptor
// but 0-2. A missing script or interpreter is reported in error, nothing is started. A
// detached thread reaps the child and logs its exit; the program is not restarted.
MqttClientStart StartMqttClient(const MqttClientSpec& spec);

}  // namespace sensors

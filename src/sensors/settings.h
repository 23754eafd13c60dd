// What the sensor worker takes from the configuration, built once at start-up and copied by
// its launcher. Never changed while it runs.
#pragma once

#include <string>

namespace sensors {

struct SensorsSettings {
  std::string sensor_path;  // directory the MQTT client drops sensor files into (absolute)
  std::string mqtt_url;     // broker the MQTT client subscribes at ("tcp://host:port")
  std::string mqtt_script;  // the MQTT client program: mqttclient.py beside the configuration file
  std::string mqtt_client_id;  // the client's broker id, the same on every instance; empty: its own default
};

}  // namespace sensors

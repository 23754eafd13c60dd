// The sensors subsystem: environmental sensors. Their vocabulary (message keys to categories
// and readings), the MQTT-file road (proc_sensor_sever), the record-stream road (the streams
// ingestion hands over, stored by StoreSensorStream in sensors/sensor_stream.h) and the sensor
// API. Namespace sensors.
//
// Owns sensor and sensor_log: other subsystems store readings only through those roads.
// Downloads reads both tables for its workbooks. Queues its workbook downloads through the
// downloads subsystem (RequestDownload). May depend on common (worker loop, paging, replies,
// file routines), base (pool, endpoints, token check) and downloads.
#pragma once

#include <cstdint>

namespace sensors {

// sensor.status.
enum class SensorStatus : int64_t {
  kAbnormal = 0,
  kNormal = 1,
};

constexpr int64_t ToInt(SensorStatus s) { return static_cast<int64_t>(s); }

}  // namespace sensors

// Every own camera, base station and sensor with its health, judged by the rules of the
// device and sensor lists (CameraHealthOf, StationOffline, SensorOnline): what the alert pass
// watches and the map draws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alerts/alert_model.h"
#include "sys/clock.h"

namespace sqlet {
class Operator;
}

namespace alerts {

struct Position {
  double longitude = 0;
  double latitude = 0;
};

struct DeviceState {
  DeviceKind kind;
  int64_t zorid = 0;
  std::string name;                  // the alias ("" when none)
  std::optional<Position> position;  // none when missing, unreadable, out of range or 0,0
  std::string updated;               // last report, local "2024-05-01 08:30:00"
  std::vector<Condition> conditions;  // the conditions that hold now; empty: healthy
};

// Cameras and stations of `device` (props member type "camera" or "station"), then the
// sensors of `sensor` whose type is one of the three categories. Raises on a database failure.
std::vector<DeviceState> SurveyDevices(sqlet::Operator& db, sys::TimePoint now);

// A position from two texts (or JSON numbers as text): none unless both read wholly as finite
// numbers, the longitude within ±180 and the latitude within ±90, and not both zero (the
// placeholder of a device never placed).
std::optional<Position> ReadPosition(const std::string& longitude, const std::string& latitude);

}  // namespace alerts

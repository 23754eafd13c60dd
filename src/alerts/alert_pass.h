// The alert pass: judges every own camera, base station and sensor with the health rules of
// the device and sensor lists (CameraHealthOf, StationOffline, SensorOnline) and records each
// change in the table `alert`, queueing one webhook delivery per configured endpoint in the
// same transaction.
//
// Per device kind, zorid and condition there is at most one alert that is not cleared (the
// table's unique key open_key holds it):
//  - a condition that holds and has no uncleared alert opens one, unless an alert of the same
//    device and condition was cleared within the quiet period: that alert is reopened (same
//    id, state open again), so a flapping device does not produce a new alert;
//  - a condition that holds and has an uncleared alert (open or acknowledged) changes nothing;
//  - an uncleared alert whose condition no longer holds (or whose device is gone) is cleared.
// A pass run twice at the same time changes nothing the second time, so a pass that failed
// half-way is finished by the next one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "alerts/alert_model.h"
#include "alerts/settings.h"
#include "sys/clock.h"

namespace sqlet {
class Operator;
class Pool;
}  // namespace sqlet

namespace alerts {

// One condition that holds now.
struct Finding {
  DeviceKind kind;
  int64_t zorid = 0;
  std::string name;  // the device's alias at the time
  Condition condition;
};

// Every condition that holds at now: cameras and stations from `device` (props member type
// "camera" or "station"), sensors of the three categories from `sensor`.
std::vector<Finding> Survey(sqlet::Operator& db, sys::TimePoint now);

struct PassCounts {
  int64_t opened = 0;
  int64_t reopened = 0;
  int64_t cleared = 0;
  bool operator==(const PassCounts&) const = default;
};

// One pass at now (see the file comment). Transitions are committed in batches, each with its
// deliveries; raises on a database failure (what was committed stays, the next pass does the
// rest).
PassCounts AlertPass(sqlet::Pool& db, sys::TimePoint now, const Settings& settings);

}  // namespace alerts

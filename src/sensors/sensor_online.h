// The sensor online rule, once: the sensor list shows it and the device alerts watch it.
#pragma once

#include <chrono>
#include <cstdint>

#include "sys/clock.h"

namespace sensors {

// A sensor is online while its row changed no more than this long ago.
inline constexpr int64_t kSensorOnlineSec = 7200;

// Whether a sensor whose row changed at `updated` is online at `now`; exactly at the limit it
// still is. Compared, not subtracted: a zero `updated` (the zero time) is far outside the span
// a difference of time points holds.
inline bool SensorOnline(sys::TimePoint updated, sys::TimePoint now) {
  return updated >= now - std::chrono::seconds(kSensorOnlineSec);
}

}  // namespace sensors

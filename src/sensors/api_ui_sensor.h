// /api/ui/sensor: sensor categories, export requests, the sensor list with current readings
// and online state, the reading history of one sensor, and the edit of a sensor.
#pragma once

#include "http/message.h"
#include "ruta/parser.h"
#include "sensors/sensor_online.h"
#include "sys/clock.h"

namespace sensors {

struct apiSensor : ruta::Parser {
  apiSensor();
  void ServeHTTP(http::Response& w, http::Request& r);

  // The clock that decides online state (borrowed; tests install a fake one before serving).
  void SetClock(const sys::Clock* clock) { clock_ = clock; }

  // Packages one login may have queued or packing at once (set before serving).
  int64_t max_pending_downloads = 3;

 private:
  const sys::Clock* clock_ = &sys::RealClock();
};

}  // namespace sensors

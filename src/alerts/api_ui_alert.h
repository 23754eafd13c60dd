// /api/ui/alert: the device alerts of the user console. GET lists them (filters state,
// condition, kind, zorid; paged) or, with `count`, gives the number of open alerts for the
// header's badge; POST acknowledges one alert by `id`.
#pragma once

#include "http/message.h"
#include "ruta/parser.h"
#include "sys/clock.h"

namespace alerts {

struct apiAlert : ruta::Parser {
  apiAlert();
  void ServeHTTP(http::Response& w, http::Request& r);

  // The clock of the acknowledgement times (borrowed; tests install a fake one).
  void SetClock(const sys::Clock* clock) { clock_ = clock; }

 private:
  const sys::Clock* clock_ = &sys::RealClock();
};

}  // namespace alerts

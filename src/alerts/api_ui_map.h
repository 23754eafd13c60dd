// /api/ui/map: what the console's map page draws. GET gives the tile source of the
// configuration and every own camera, base station and sensor with its health, those with a
// position in `placed` and the others in `unplaced`.
#pragma once

#include "alerts/settings.h"
#include "http/message.h"
#include "ruta/parser.h"
#include "sys/clock.h"

namespace alerts {

struct apiMap : ruta::Parser {
  apiMap();
  void ServeHTTP(http::Response& w, http::Request& r);

  // The tile source (set at start-up, before serving) and the clock of the health rules.
  void SetTiles(MapTiles tiles) { tiles_ = std::move(tiles); }
  void SetClock(const sys::Clock* clock) { clock_ = clock; }

 private:
  MapTiles tiles_;
  const sys::Clock* clock_ = &sys::RealClock();
};

}  // namespace alerts

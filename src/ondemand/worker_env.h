// The time sources of the on-demand workers. Launchers pass the real clock and sleeper;
// tests pass sys::FakeClock and sys::FakeSleeper so that passes run without waiting.
#pragma once

#include "sys/clock.h"

namespace ondemand {

struct WorkerEnv {
  sys::Clock& clock;
  sys::Sleeper& sleeper;
};

// The real clock and sleeper.
WorkerEnv RealWorkerEnv();

}  // namespace ondemand

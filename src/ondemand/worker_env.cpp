#include "ondemand/worker_env.h"

namespace service {

WorkerEnv RealWorkerEnv() { return WorkerEnv{sys::RealClock(), sys::RealSleeper()}; }

}  // namespace service

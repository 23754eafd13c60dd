/*
 * Builds the WorkerEnv that production launchers hand to the on-demand workers.
 */
#include "ondemand/worker_env.h"

namespace ondemand {

WorkerEnv RealWorkerEnv() { return WorkerEnv{sys::RealClock(), sys::RealSleeper()}; }

}  // namespace ondemand

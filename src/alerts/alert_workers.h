// The two alert workers on the service's worker loop: the alert pass every
// Settings::interval, and the webhook delivery pass every kDeliveryInterval.
#pragma once

#include <chrono>
#include <memory>

#include "alerts/settings.h"
#include "alerts/webhook.h"
#include "sys/clock.h"

namespace sqlet {
class Pool;
}
namespace common {
class WorkerLoop;
}

namespace alerts {

inline constexpr std::chrono::milliseconds kDeliveryInterval = std::chrono::seconds(5);
// Bounds one post, connection included: a dead endpoint costs at most this per attempt.
inline constexpr std::chrono::milliseconds kPostTimeout = std::chrono::seconds(5);

// The loops, for tests to step. db, settings, clock and sleeper are borrowed and must outlive
// the loop.
std::unique_ptr<common::WorkerLoop> MakeAlertLoop(sqlet::Pool& db, const Settings& settings,
                                                   const sys::Clock& clock, sys::Sleeper& sleeper);
std::unique_ptr<common::WorkerLoop> MakeDeliveryLoop(sqlet::Pool& db, const Settings& settings, PostFn post,
                                                      const sys::Clock& clock, sys::Sleeper& sleeper);

// Starts both loops on the service's pool with the real clock; the settings are kept for the
// life of the process. Call once, at start-up.
void startAlerts(Settings settings);

}  // namespace alerts

// Device-export archives nobody fetched. The resource endpoint removes such an archive once it
// has handed it out; one that is never asked for would stay in the media directory for ever,
// so an archive older than the lifetime of the links to it is removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "devices/settings.h"
#include "sys/clock.h"

namespace common {
class WorkerLoop;
}

namespace devices {

// Pause between two sweeps.
inline constexpr std::chrono::milliseconds kExportSweepPause = std::chrono::minutes(10);

// Removes from media_dir the regular files whose name holds kExportArchiveMark and ends in
// ".zip" that were last changed more than ttl_sec seconds before now. Returns the number
// removed; logs each. Raises kelog::Error when media_dir cannot be listed.
int SweepUnfetchedExports(const std::string& media_dir, int64_t ttl_sec, sys::TimePoint now);

// The loop: a sweep, then kExportSweepPause. clock and sleeper must outlive it.
std::unique_ptr<common::WorkerLoop> MakeExportSweep(const DevicesSettings& settings, const sys::Clock& clock,
                                                   sys::Sleeper& sleeper);

// Starts the sweep (worker group cleanup) on the real clock.
void startExportSweep(const DevicesSettings& settings);

}  // namespace devices

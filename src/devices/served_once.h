// Export archives that the resource endpoint hands out once. Serving one first moves it out
// of reach under a random name in a hidden directory of the media directory, so that one
// request only ever gets it; the moved file is streamed from there and removed by a later
// sweep, once the server has surely opened it (an open file stays readable after removal).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "sys/clock.h"

namespace devices {

// The hidden directory below the media directory.
inline constexpr char kServedDir[] = ".served";
// How long a claimed archive is kept for the response that streams it.
inline constexpr std::chrono::minutes kServedGrace{10};

// Moves path into media_dir/.served under a random name (an atomic rename in the same file
// system) and returns the new path; nullopt when there is no such file, or another request
// claimed it first. Raises kelog::Error on other failures.
std::optional<std::string> ClaimOnce(const std::string& path, const std::string& media_dir);

// Removes the claimed archives whose claim (the inode change time of the rename) is older than
// now - grace. Best effort: failures are logged, never raised. Safe to run concurrently.
void SweepClaimed(const std::string& media_dir, sys::TimePoint now, std::chrono::seconds grace = kServedGrace);

}  // namespace devices

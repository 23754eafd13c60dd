// The camera health rule, once: how a camera's row status is computed from its `props` and
// report time, and the SQL condition that selects exactly the cameras whose row is not
// normal. Both sides read the stored members the same way, so a list filtered by status
// holds exactly the rows that show that status. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "sqlet/value.h"

namespace devices {

// Health limits. Fixed values, not configuration.
inline constexpr int64_t kCameraOfflineMs = 172800000;  // 48 hours without a report
inline constexpr int64_t kLowPowerPercent = 10;         // below: battery low
inline constexpr double kLowDiskKiB = 1048576;          // free storage below 1 G: storage low

// The battery percentage of `props` member `power`: nullopt when the member is missing or
// null. A JSON text holding a decimal integer within int64 (optional sign, digits only) or a
// JSON integer within int64 gives that integer; anything else (a fraction such as "10.5" or
// 10.5, an exponent, blanks, letters, true, arrays, objects) counts as 0.
std::optional<int64_t> CameraPower(const boost::json::object& props);

// Storage of `props` members `diskCap` and `diskUsed`, in KiB: nullopt unless both are present
// and not null. Each reads as a JSON number, or a JSON text holding a plain decimal number
// (optional sign, digits with an optional point and fraction, optional exponent: "2097152",
// "1.5e6", "5.", ".5"); anything else counts as 0. Magnitudes beyond the double range read as
// the largest double of that sign.
struct CameraDisk {
  double cap = 0;
  double free = 0;  // cap − used
};
std::optional<CameraDisk> CameraStorage(const boost::json::object& props);

// The conditions of a camera, each judged on its own (a camera may be offline and low on
// battery at once): the one rule behind CameraStatus and the device alerts.
struct CameraHealth {
  bool offline = false;      // report older than 48 hours
  bool battery_low = false;  // power below kLowPowerPercent
  bool storage_low = false;  // free storage below kLowDiskKiB
};
CameraHealth CameraHealthOf(int64_t updated_ms, int64_t now_ms, const std::optional<int64_t>& power,
                            const std::optional<CameraDisk>& disk);

// Row status of a camera: 0 offline (report older than 48 hours, which overrides the rest),
// 2 low battery or low storage, 1 otherwise.
int64_t CameraStatus(int64_t updated_ms, int64_t now_ms, const std::optional<int64_t>& power,
                     const std::optional<CameraDisk>& disk);

// A SQL condition on `device d` that holds exactly for the cameras whose CameraStatus is not 1
// (and never yields NULL, so NOT of it selects exactly the normal ones). Appends its bound
// arguments to args, in the order of their placeholders.
std::string CameraUnwellSql(int64_t now_ms, sqlet::Args& args);

}  // namespace devices

// The bodies of the open-API messages built from heartbeats, and the number reading they
// share. Bodies are compact JSON with their members in declared order and <, >, & escaped,
// as Go's standard encoder writes them, so partners see the same bytes as before.
// Thread-safe: plain functions without state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace openapi {

// A whole base-10 integer with one optional sign, as strconv.ParseInt(s, 10, 64) reads it:
// no blanks, no fraction, within int64; nullopt otherwise.
std::optional<int64_t> ParseBase10(std::string_view s);

// A JSON number truncated toward zero (saturated at the int64 limits), a text read as a
// whole base-10 integer with an optional sign (0 when it does not read or is out of range),
// anything else, a null pointer included, 0.
int64_t toInt64(const boost::json::value* v);

// "2024-05-01 08:30:00": a heartbeat's `created` (Unix milliseconds) divided by 1000
// (integer division), in local time.
std::string CommTime(int64_t created_ms);

// Message kind "station_hb".
struct StationHbT {
  std::string station_code;  // device id in decimal
  std::string comm_time;

  std::string ToJson() const;
};

// Message kind "ircam_hb".
struct ircamHbT {
  std::string camera_code;  // second "-"-separated field of the heartbeat's habitat
  std::string comm_time;
  int64_t sd_space = 0;       // diskCap
  int64_t sd_free_space = 0;  // diskUsed
  int64_t SOC = 0;            // power

  std::string ToJson() const;
};

// The second field of a habitat "R01-C23-x" split at "-" ("C23"). Raises kelog::Error when
// the text holds no "-".
std::string CameraCode(const std::string& habitat);

// Builders from one heartbeat row. props must be a JSON object (the heartbeat's props).
// ircamHb raises kelog::Error when the habitat is missing, not a text, or has no "-".
StationHbT MakeStationHb(int64_t device_id, int64_t created_ms);
ircamHbT MakeIrcamHb(const boost::json::object& props, int64_t created_ms);

}  // namespace openapi

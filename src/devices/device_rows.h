// Rows of the device lists and their health: own devices from the upstream `device` table,
// partner cameras from `ext_device`, and the window of partner rows that continues a list of
// own rows across pages. Pure functions of their inputs (the caller passes the time), so
// they are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "devices/camera_health.h"

namespace devices {

// Health rules of stations and partner cameras (the camera rule is in camera_health.h). Fixed
// values, not configuration.
inline constexpr int64_t kStationOfflineMs = 180000000;  // 50 hours without a report
inline constexpr int64_t kPartnerStaleSec = 24 * 3600;   // partner rows older than this are stale

// Whether a station whose last report is updated_ms is offline at now_ms.
bool StationOffline(int64_t updated_ms, int64_t now_ms);

// Values of the `status` member of a row, and the label of each.
inline constexpr int64_t kStatusAbnormal = 0;  // offline (devices), stale (partners)
inline constexpr int64_t kStatusNormal = 1;
inline constexpr int64_t kStatusLow = 2;       // camera low on battery or storage, not offline
inline constexpr char kLabelNormal[] = "正常";
inline constexpr char kLabelAbnormal[] = "异常";

// One row of the own-device list, its members in ascending order of their names: zorid,
// name, longitude, latitude (the `props` members of those names when present and not null,
// in their JSON kind; else ""), updated (Unix ms), updated_date (local time text), status,
// status_lable, and for cameras power ("-" or "<n>%") and disk ("-" or "0.50G/2.00G").
// category "station" applies the station rule, "camera" the camera rule (CameraStatus); others
// none. A row never fails: a props text that is not a JSON object reads as an empty object,
// and members of other kinds than expected read as CameraPower and CameraStorage say.
boost::json::object DeviceRow(const std::string& category, int64_t zorid, const std::string& props,
                              int64_t updated_ms, int64_t now_ms);

// One row of a partner camera (the members sorted by name): zorid (imei), name (ident),
// longitude (lon), latitude (lat), updated_date (the `updated` column as local time text),
// updated (that text read back as local time, Unix ms), status and status_lable (abnormal when
// updated_date is below time_limit, compared as texts), and, when log_text is given and
// decodes as a JSON object, disk and power from its members capacity, free_space and battery.
// A row never fails: disk is "" unless capacity reads as a number (a JSON number or a text
// holding one); free_space that is missing or does not read as a number counts as 0.
boost::json::object PartnerRow(const std::string& imei, const std::string& ident, const std::string& lon,
                               const std::string& lat, const std::string& updated_rfc3339,
                               const std::string& time_limit, const std::optional<std::string>& log_text);

// The time limit of the partner rows: local time 24 hours before now_ms, as
// "2024-05-01 08:30:00".
std::string PartnerTimeLimit(int64_t now_ms);

// Partner rows that continue a list of `own` rows on page `page` of `limit` rows, asked only
// when the own rows of that page fell short of `limit`. On the page where the own rows end
// the window starts at 0 and fills the page; on later pages it moves on by whole pages.
struct PartnerWindow {
  int64_t offset = 0;
  int64_t count = 0;
};
// REQUIRES: limit > 0.
PartnerWindow PartnerPage(int64_t own, int64_t page, int64_t limit);

}  // namespace devices

/*
 * Gathers the health of every camera, base station and sensor for the map. Cameras and stations
 * come from the device table's JSON props. Sensors come from their own table, filtered by
 * category. Each row becomes a DeviceState with a position when its coordinates are usable, and
 * with the conditions judged from its last update against `now`. Results are in table order:
 * devices by zorid, then sensors by zorid.
 */
#include "alerts/device_survey.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <boost/json/parse.hpp>

#include "devices/camera_health.h"
#include "devices/device_rows.h"
#include "ruta/json.h"
#include "sensors/sensor_online.h"
#include "sensors/vocabulary.h"
#include "sqlet/sqlet.h"
#include "sys/time.h"

namespace alerts {

namespace json = boost::json;

namespace {

// A props member as plain text: a JSON text as it is, a number in its JSON form, else "".
std::string MemberText(const json::object& props, const char* key) {
  // Any other JSON type, such as a boolean or an object, reads as "", the same as a missing
  // member.
  const json::value* v = props.if_contains(key);
  if (!v) return "";
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_number()) return ruta::WriteJson(*v);
  return "";
}

std::optional<double> Number(const std::string& s) {
  // A leading space is refused because strtod would skip it. The check after the call refuses
  // trailing text, overflow and inf or nan, so "12.5" passes while " 12", "12x" and "1e400" do
  // not.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Position> ReadPosition(const std::string& longitude, const std::string& latitude) {
  std::optional<double> lon = Number(longitude), lat = Number(latitude);
  if (!lon || !lat) return std::nullopt;
  // Coordinates outside ±180 longitude or ±90 latitude are not used.
  if (std::fabs(*lon) > 180 || std::fabs(*lat) > 90) return std::nullopt;
  // Exactly (0,0) counts as unplaced, so such a device is not drawn there.
  if (*lon == 0 && *lat == 0) return std::nullopt;
  return Position{*lon, *lat};
}

std::vector<DeviceState> SurveyDevices(sqlet::Operator& db, sys::TimePoint now) {
  std::vector<DeviceState> out;
  // The same instant in milliseconds, which the station and camera rules compare with the stored
  // `updated`.
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();

  sqlet::Rows devices = db.Query(
      "SELECT zorid, props, updated, JSON_UNQUOTE(JSON_EXTRACT(props,'$.type')) AS kind FROM device "
      "WHERE JSON_UNQUOTE(JSON_EXTRACT(props,'$.type')) IN ('camera','station') ORDER BY zorid");
  sqlet::FetchRow(devices, [&](sqlet::Record& r) {
    json::error_code ec;
    json::value parsed = json::parse(r.Str("props"), ec);
    // The static empty object outlives each row, so the reference to it stays valid.
    static const json::object kNone;  // an unreadable props reads as an empty object, as in the list
    const json::object& props = !ec && parsed.is_object() ? parsed.get_object() : kNone;
    DeviceState d;
    d.zorid = r.Int("zorid");
    d.name = MemberText(props, "name");
    d.position = ReadPosition(MemberText(props, "longitude"), MemberText(props, "latitude"));
    const int64_t updated = r.Int("updated");
    // In the device table, `updated` holds epoch milliseconds. The sensor table's is read as a
    // time instead.
    d.updated = sys::FormatDateTime(sys::TimePoint(std::chrono::milliseconds(updated)));
    // Only 'camera' and 'station' rows are selected, so every row that is not a station is a
    // camera.
    if (r.Str("kind") == "station") {
      d.kind = DeviceKind::kStation;
      if (devices::StationOffline(updated, now_ms)) d.conditions.push_back(Condition::kStationOffline);
    } else {
      d.kind = DeviceKind::kCamera;
      const devices::CameraHealth h =
          devices::CameraHealthOf(updated, now_ms, devices::CameraPower(props), devices::CameraStorage(props));
      if (h.offline) d.conditions.push_back(Condition::kCameraOffline);
      if (h.battery_low) d.conditions.push_back(Condition::kBatteryLow);
      if (h.storage_low) d.conditions.push_back(Condition::kStorageLow);
    }
    out.push_back(std::move(d));
    return true;
  });

  sqlet::Rows sensors = db.Query("SELECT zorid, name, type, longitude, latitude, updated FROM sensor ORDER BY zorid");
  sqlet::FetchRow(sensors, [&](sqlet::Record& r) {
    // Sensor rows whose type is not a sensor category are skipped, and the fetch continues.
    if (!sensors::IsSensorCategory(r.Str("type"))) return true;
    DeviceState d;
    d.kind = DeviceKind::kSensor;
    d.zorid = r.Int("zorid");
    d.name = r.Str("name");
    d.position = ReadPosition(r.Str("longitude"), r.Str("latitude"));
    const sys::TimePoint updated = r.Time("updated");
    d.updated = sys::FormatDateTime(updated);
    if (!sensors::SensorOnline(updated, now)) d.conditions.push_back(Condition::kSensorOffline);
    out.push_back(std::move(d));
    return true;
  });
  return out;
}

}  // namespace alerts

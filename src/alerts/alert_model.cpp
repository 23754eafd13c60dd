/*
 * Maps the alert enums to their stored names and back, and turns an alert row into its JSON
 * object. The Name functions are the only source of the stored text. Each Parse function tries
 * every value of its own local list through the matching Name function, so an enumerator named in
 * a switch but left out of that list can be written but never parsed. AlertJson reads the row's
 * columns and hands them to AlertObject, which fixes the members and their order; times become
 * local text, or JSON null through TimeOrNull.
 */
#include "alerts/alert_model.h"

#include "sqlet/record.h"
#include "sys/time.h"

namespace alerts {

namespace {

// Linear scan over all values, returning the first whose stored name equals s exactly. The stored
// names are distinct, so the order of the list does not change the result.
template <typename E, size_t N>
std::optional<E> Parse(std::string_view s, const E (&all)[N], const char* (*name)(E)) {
  for (E e : all)
    if (s == name(e)) return e;
  return std::nullopt;
}

// A datetime column as local text, null when the column is NULL.
boost::json::value TimeOrNull(const sqlet::Record& row, const char* col) {
  // Find gives null when the row has no such column, so a missing column and a NULL value both
  // come out as JSON null, and Time is only called on a present, non-NULL value.
  const sqlet::Value* v = row.Find(col);
  if (!v || v->IsNull()) return nullptr;
  return boost::json::string(sys::FormatDateTime(row.Time(col)));
}

}  // namespace

const char* KindName(DeviceKind k) {
  switch (k) {
    case DeviceKind::kCamera:
      return "camera";
    case DeviceKind::kStation:
      return "station";
    case DeviceKind::kSensor:
      return "sensor";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to the enum; it
  // yields empty text.
  return "";
}

const char* ConditionName(Condition c) {
  switch (c) {
    case Condition::kCameraOffline:
      return "camera_offline";
    case Condition::kBatteryLow:
      return "battery_low";
    case Condition::kStorageLow:
      return "storage_low";
    case Condition::kStationOffline:
      return "station_offline";
    case Condition::kSensorOffline:
      return "sensor_offline";
  }
  return "";
}

const char* StateName(AlertState s) {
  switch (s) {
    case AlertState::kOpen:
      return "open";
    case AlertState::kCleared:
      return "cleared";
    case AlertState::kAcknowledged:
      return "acknowledged";
  }
  return "";
}

const char* EventName(AlertEvent e) {
  switch (e) {
    case AlertEvent::kOpened:
      return "opened";
    case AlertEvent::kCleared:
      return "cleared";
    case AlertEvent::kReopened:
      return "reopened";
  }
  return "";
}

std::optional<DeviceKind> ParseKind(std::string_view s) {
  // Must list every enumerator for ParseKind to accept each stored name.
  static const DeviceKind kAll[] = {DeviceKind::kCamera, DeviceKind::kStation, DeviceKind::kSensor};
  return Parse(s, kAll, KindName);
}

std::optional<Condition> ParseCondition(std::string_view s) {
  static const Condition kAll[] = {Condition::kCameraOffline, Condition::kBatteryLow, Condition::kStorageLow,
                                   Condition::kStationOffline, Condition::kSensorOffline};
  return Parse(s, kAll, ConditionName);
}

std::optional<AlertState> ParseState(std::string_view s) {
  static const AlertState kAll[] = {AlertState::kOpen, AlertState::kCleared, AlertState::kAcknowledged};
  return Parse(s, kAll, StateName);
}

boost::json::object AlertObject(int64_t id, const std::string& device_kind, const std::string& zorid,
                                const std::string& name, const std::string& condition, const std::string& state,
                                boost::json::value opened, boost::json::value cleared,
                                const std::string& acknowledged_by, boost::json::value acknowledged_at) {
  // boost::json::object keeps insertion order, so the assignments below fix the member order the
  // header promises.
  boost::json::object a;
  a["id"] = id;
  a["device_kind"] = device_kind;
  a["zorid"] = zorid;
  a["name"] = name;
  a["condition"] = condition;
  a["state"] = state;
  a["opened"] = std::move(opened);
  a["cleared"] = std::move(cleared);
  a["acknowledged_by"] = acknowledged_by;
  a["acknowledged_at"] = std::move(acknowledged_at);
  return a;
}

boost::json::object AlertJson(const sqlet::Record& row) {
  // zorid is read with Str, so it stays decimal text in the JSON while id is an integer.
  return AlertObject(row.Int("id"), row.Str("device_kind"), row.Str("zorid"), row.Str("name"), row.Str("condition"),
                     row.Str("state"), TimeOrNull(row, "opened"), TimeOrNull(row, "cleared"),
                     row.Str("acknowledged_by"), TimeOrNull(row, "acknowledged_at"));
}

}  // namespace alerts

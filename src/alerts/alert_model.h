// The alert table's vocabulary: device kinds, conditions and states with their stored names,
// and the JSON form of an alert row shared by the API and the webhook bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace sqlet {
class Record;
}

namespace alerts {

enum class DeviceKind { kCamera, kStation, kSensor };
enum class Condition { kCameraOffline, kBatteryLow, kStorageLow, kStationOffline, kSensorOffline };
enum class AlertState { kOpen, kCleared, kAcknowledged };
// What a webhook body reports.
enum class AlertEvent { kOpened, kCleared, kReopened };

// Stored names: "camera" "station" "sensor"; "camera_offline" "battery_low" "storage_low"
// "station_offline" "sensor_offline"; "open" "cleared" "acknowledged"; "opened" "cleared"
// "reopened".
const char* KindName(DeviceKind k);
const char* ConditionName(Condition c);
const char* StateName(AlertState s);
const char* EventName(AlertEvent e);

// The value of a stored name; nullopt for any other text (exact, case-sensitive).
std::optional<DeviceKind> ParseKind(std::string_view s);
std::optional<Condition> ParseCondition(std::string_view s);
std::optional<AlertState> ParseState(std::string_view s);

// Columns read by AlertJson.
inline constexpr char kAlertColumns[] =
    "id,device_kind,zorid,name,`condition`,state,opened,cleared,acknowledged_by,acknowledged_at";

// An alert row (the columns of kAlertColumns) as the API and the webhooks show it, members in
// this order: id (integer), device_kind, zorid (decimal text), name, condition, state, opened,
// cleared, acknowledged_by, acknowledged_at (times as local "2024-05-01 08:30:00", null while
// unset; acknowledged_by "" while unset).
boost::json::object AlertJson(const sqlet::Record& row);
// The same object from its values (times as local text, or null).
boost::json::object AlertObject(int64_t id, const std::string& device_kind, const std::string& zorid,
                                const std::string& name, const std::string& condition, const std::string& state,
                                boost::json::value opened, boost::json::value cleared,
                                const std::string& acknowledged_by, boost::json::value acknowledged_at);

}  // namespace alerts

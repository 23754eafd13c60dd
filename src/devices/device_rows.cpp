#include "devices/device_rows.h"

#include <boost/json/parse.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/number_text.h"
#include "ruta/json.h"
#include "sys/time.h"

namespace devices {

namespace json = boost::json;

namespace {

// Times beyond what the clock's nanosecond ticks hold (years before 1678 or after 2261) are
// clamped, so odd rows still print.
sys::TimePoint FromMs(int64_t ms) {
  constexpr int64_t kLimit = 9000000000000;  // ms, about year 2255 (ns ticks end in 2262)
  return sys::TimePoint(std::chrono::milliseconds(std::clamp(ms, -kLimit, kLimit)));
}

// A log member read as a number: a JSON number, or a JSON text holding a decimal number.
std::optional<double> LogNumber(const json::object& m, const char* key) {
  const json::value* v = m.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_number()) return v->to_number<double>();
  if (v->is_string()) return common::ReadDecimal(v->get_string());
  return std::nullopt;
}

std::string Gigabytes(double kib) {
  char buf[400];  // room for the largest double in fixed notation
  std::snprintf(buf, sizeof buf, "%.2fG", kib / 1024 / 1024);
  return buf;
}

void SetStatus(json::object& row, int64_t status) {
  row["status"] = status;
  row["status_lable"] = status == kStatusNormal ? kLabelNormal : kLabelAbnormal;
}

}  // namespace

bool StationOffline(int64_t updated_ms, int64_t now_ms) {
  return updated_ms < now_ms - kStationOfflineMs;  // compared so that odd rows do not overflow
}

json::object DeviceRow(const std::string& category, int64_t zorid, const std::string& props_text,
                       int64_t updated_ms, int64_t now_ms) {
  json::error_code ec;
  json::value parsed = json::parse(props_text, ec);
  // One unreadable props must not cost the whole page: such a row shows what the columns hold.
  static const json::object kNone;
  const json::object& props = !ec && parsed.is_object() ? parsed.get_object() : kNone;

  json::object row;
  row["zorid"] = zorid;
  for (const char* key : {"name", "longitude", "latitude"}) {
    const json::value* v = props.if_contains(key);
    row[key] = v && !v->is_null() ? *v : json::value("");
  }
  row["updated"] = updated_ms;
  row["updated_date"] = sys::FormatDateTime(FromMs(updated_ms));
  SetStatus(row, kStatusNormal);

  if (category == "station") {
    if (StationOffline(updated_ms, now_ms)) SetStatus(row, kStatusAbnormal);
  } else if (category == "camera") {
    const std::optional<int64_t> power = CameraPower(props);
    const std::optional<CameraDisk> disk = CameraStorage(props);
    row["power"] = power ? std::to_string(*power) + "%" : "-";
    row["disk"] = disk ? Gigabytes(disk->free) + "/" + Gigabytes(disk->cap) : "-";
    SetStatus(row, CameraStatus(updated_ms, now_ms, power, disk));
  }
  ruta::SortMembers(row);
  return row;
}

std::string PartnerTimeLimit(int64_t now_ms) {
  return sys::FormatDateTime(FromMs(now_ms) - std::chrono::seconds(kPartnerStaleSec));
}

json::object PartnerRow(const std::string& imei, const std::string& ident, const std::string& lon,
                        const std::string& lat, const std::string& updated_rfc3339, const std::string& time_limit,
                        const std::optional<std::string>& log_text) {
  json::object row;
  row["zorid"] = imei;
  row["name"] = ident;
  row["longitude"] = lon;
  row["latitude"] = lat;
  // Text and milliseconds both come from the calendar, never through a time point, so a
  // zero or far date (years before 1678 or after 2261) gets its own value, not a clamped one.
  std::string date = sys::Rfc3339LocalDateTime(updated_rfc3339).value_or(sys::FormatDateTimeSec(0));
  row["updated_date"] = date;
  row["updated"] = sys::LocalDateTimeMs(date).value_or(0);
  SetStatus(row, date < time_limit ? kStatusAbnormal : kStatusNormal);

  if (log_text) {
    json::error_code ec;
    json::value log = json::parse(*log_text, ec);
    if (!ec && log.is_object()) {
      const json::object& m = log.get_object();
      std::string disk;
      if (std::optional<double> cap = LogNumber(m, "capacity")) {
        char buf[800];  // room for two of the largest doubles in fixed notation
        std::snprintf(buf, sizeof buf, "%0.2fG/%0.2fG", LogNumber(m, "free_space").value_or(0) / 1000, *cap / 1000);
        disk = buf;
      }
      row["disk"] = disk;
      const json::value* battery = m.if_contains("battery");
      row["power"] = battery ? common::GoV(*battery) + "%" : "";
    }
  }
  ruta::SortMembers(row);
  return row;
}

PartnerWindow PartnerPage(int64_t own, int64_t page, int64_t limit) {
  const int64_t v = own / limit;
  const int64_t x = own % limit;
  // Wrapping arithmetic on absurd pages: the database refuses the window it gives.
  const uint64_t after = static_cast<uint64_t>(page) - static_cast<uint64_t>(v);  // pages past the own rows
  if (after == 1) return {0, limit - x};
  return {static_cast<int64_t>(static_cast<uint64_t>(limit) * (after - 1) - static_cast<uint64_t>(x)), limit};
}

}  // namespace devices

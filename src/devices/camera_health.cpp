#include "devices/camera_health.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "common/number_text.h"

namespace devices {

namespace json = boost::json;

namespace {

// A member that is present and not null.
const json::value* Given(const json::object& props, const char* key) {
  const json::value* v = props.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

// Whether s is a plain decimal number: [+-]? (digits [. digits*] | . digits) ([eE] [+-]? digits)?
bool PlainNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// A plain decimal text as a double: 0 when it is not one; beyond the double range the
// largest double of its sign, below it zero (as the database converts such a text).
double StoredDecimal(std::string_view s) {
  if (!PlainNumber(s)) return 0;
  std::string_view body = s;
  if (body.front() == '+') body.remove_prefix(1);
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (res.ec == std::errc()) return v;
  // Out of range: tell overflow from underflow.
  std::string copy(body);
  errno = 0;
  double r = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(r)) return std::copysign(std::numeric_limits<double>::max(), r);
  return r;
}

double StorageValue(const json::value& v) {
  if (v.is_string()) return StoredDecimal(v.get_string());
  if (v.is_number()) return v.to_number<double>();
  return 0;
}

}  // namespace

std::optional<int64_t> CameraPower(const json::object& props) {
  const json::value* v = Given(props, "power");
  if (!v) return std::nullopt;
  if (v->is_string()) return common::ReadInt(v->get_string()).value_or(0);
  if (v->is_int64()) return v->get_int64();
  return 0;  // a fraction, an integer beyond int64, or no number at all
}

std::optional<CameraDisk> CameraStorage(const json::object& props) {
  const json::value* cap = Given(props, "diskCap");
  const json::value* used = Given(props, "diskUsed");
  if (!cap || !used) return std::nullopt;
  CameraDisk d;
  d.cap = StorageValue(*cap);
  d.free = d.cap - StorageValue(*used);
  return d;
}

CameraHealth CameraHealthOf(int64_t updated_ms, int64_t now_ms, const std::optional<int64_t>& power,
                            const std::optional<CameraDisk>& disk) {
  CameraHealth h;
  h.offline = updated_ms < now_ms - kCameraOfflineMs;  // compared so that odd times do not overflow
  h.battery_low = power && *power < kLowPowerPercent;
  h.storage_low = disk && disk->free < kLowDiskKiB;
  return h;
}

int64_t CameraStatus(int64_t updated_ms, int64_t now_ms, const std::optional<int64_t>& power,
                     const std::optional<CameraDisk>& disk) {
  const CameraHealth h = CameraHealthOf(updated_ms, now_ms, power, disk);
  if (h.offline) return 0;
  if (h.battery_low || h.storage_low) return 2;
  return 1;
}

std::string CameraUnwellSql(int64_t now_ms, sqlet::Args& args) {
  auto member = [](const char* m) { return std::string("JSON_EXTRACT(d.props,'$.") + m + "')"; };
  auto present = [&](const char* m) { return "COALESCE(JSON_TYPE(" + member(m) + ")<>'NULL',0)"; };
  auto text = [&](const char* m) { return "JSON_UNQUOTE(" + member(m) + ")"; };
  // The database's "$" also matches before a final line break: the last character is tested
  // on its own so that "10\n" is refused as CameraPower refuses it. A JSON number reads as its
  // text, so 10.0 and 1E1 are refused like the fractions they are.
  auto power_ok = [&] {
    const std::string t = text("power");
    return "COALESCE(" + t + " REGEXP '^[+-]?[0-9]+$' AND RIGHT(" + t + ",1) REGEXP '[0-9]' AND CAST(" + t +
           " AS DECIMAL(65,0)) BETWEEN ? AND 9223372036854775807,0)";
  };
  auto storage = [&](const char* m) {
    const std::string t = text(m);
    return "IF(COALESCE(" + t + " REGEXP '^[+-]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][+-]?[0-9]+)?$' AND RIGHT(" + t +
           ",1) REGEXP '[0-9.]',0),CAST(" + t + " AS DOUBLE),0)";
  };
  args.emplace_back(now_ms - kCameraOfflineMs);
  args.emplace_back(kLowPowerPercent);
  args.emplace_back(kLowDiskKiB);
  return "(COALESCE(d.updated,0) < ? OR (" + present("power") + " AND NOT " + power_ok() + ") OR (" +
         present("diskCap") + " AND " + present("diskUsed") + " AND " + storage("diskCap") + " - " +
         storage("diskUsed") + " < ?))";
}

}  // namespace devices

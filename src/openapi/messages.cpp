/*
 * Turns one heartbeat row into the body of a partner message, and holds the integer reading those
 * bodies need. MakeStationHb and MakeIrcamHb fill the structs. MakeIrcamHb takes the camera code
 * from the habitat through CameraCode and each number from the props through toInt64, which falls
 * back on ParseBase10 for texts. ToJson writes each struct as compact JSON with kBodyJson, its
 * members in the order they are set.
 */
#include "openapi/messages.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/object.hpp>

#include "kelog/error.h"
#include "ruta/json.h"
#include "sys/time.h"

namespace openapi {

namespace {

// Go's json.Marshal: compact, with HTML characters escaped.
constexpr ruta::JsonStyle kBodyJson{0, true, false};

}  // namespace

std::optional<int64_t> ParseBase10(std::string_view s) {
  // One optional sign, as strconv.ParseInt takes it: "+5", "-5", but not "+-5".
  bool plus = !s.empty() && s.front() == '+';
  // from_chars takes a leading '-' but not '+', so a '+' is removed here. A '-' right after it is
  // refused, so "+-5" gives nullopt while "-5" goes on to from_chars.
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Blanks, a fraction or trailing text stop from_chars early, so "12.5" and "12 " fail the end
  // check. A value outside int64 sets result_out_of_range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int64_t toInt64(const boost::json::value* v) {
  if (v == nullptr) return 0;
  switch (v->kind()) {
    case boost::json::kind::int64:
      return v->get_int64();
    case boost::json::kind::uint64: {
      uint64_t u = v->get_uint64();
      constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      return u > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(u);
    }
    case boost::json::kind::double_: {
      double d = std::trunc(v->get_double());
      // 2^63 is exactly representable; anything at or above it saturates.
      if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    case boost::json::kind::string:
      return ParseBase10(v->get_string()).value_or(0);
    default:
      return 0;
  }
}

std::string CommTime(int64_t created_ms) { return sys::FormatDateTimeSec(created_ms / 1000); }

std::string StationHbT::ToJson() const {
  boost::json::object o;
  o["station_code"] = station_code;
  o["comm_time"] = comm_time;
  return ruta::WriteJson(o, kBodyJson);
}

std::string ircamHbT::ToJson() const {
  boost::json::object o;
  o["camera_code"] = camera_code;
  o["comm_time"] = comm_time;
  o["sd_space"] = sd_space;
  o["sd_free_space"] = sd_free_space;
  o["SOC"] = SOC;
  return ruta::WriteJson(o, kBodyJson);
}

std::string CameraCode(const std::string& habitat) {
  size_t first = habitat.find('-');
  if (first == std::string::npos) throw kelog::Error("habitat \"" + habitat + "\" has no camera code");
  size_t second = habitat.find('-', first + 1);
  // This takes the text between the first and second '-', or up to the end when there is no second
  // one. In "R01-C23-x" they sit at 3 and 7, which gives length 3 and "C23"; "R01-" gives an empty
  // code.
  return habitat.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

StationHbT MakeStationHb(int64_t device_id, int64_t created_ms) {
  return StationHbT{std::to_string(device_id), CommTime(created_ms)};
}

ircamHbT MakeIrcamHb(const boost::json::object& props, int64_t created_ms) {
  const boost::json::value* habitat = props.if_contains("habitat");
  // A missing or non-string habitat becomes an empty text, which CameraCode rejects, so such a
  // heartbeat raises instead of getting an empty camera code.
  std::string text = habitat && habitat->is_string() ? std::string(habitat->get_string()) : std::string();
  ircamHbT hb;
  hb.camera_code = CameraCode(text);
  hb.comm_time = CommTime(created_ms);
  hb.sd_space = toInt64(props.if_contains("diskCap"));
  hb.sd_free_space = toInt64(props.if_contains("diskUsed"));
  hb.SOC = toInt64(props.if_contains("power"));
  return hb;
}

}  // namespace openapi

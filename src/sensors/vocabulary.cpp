/*
 * Turns a decoded sensor message into labelled readings and writes them as JSON text.
 * TranslateMessage takes the keys in byte order and scales a value when its key has a factor
 * (ScaleReading). It then looks the key up in the soil, air and water-quality label maps. Each
 * matched key sets the category, so the last match decides it. Readings are kept under their
 * label, and on the MQTT road a log map also keeps unmatched keys under their own name.
 */
#include "sensors/vocabulary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include <boost/json/parse.hpp>

#include "ruta/json.h"
#include "sys/crypto.h"

namespace sensors {

const LabelMap soilLabels = {
    {"soilH", "土壤湿度"},   {"soilT", "土壤温度"},       {"soilC", "土壤电导率"},     {"soilS", "土壤盐分"},
    {"sN", "土壤氮传感器"},  {"sP", "土壤磷传感器"},      {"sK", "土壤钾传感器"},      {"SoilSS", "土壤水势"},
    {"leafH", "叶面湿度"},   {"leafT", "叶面温度"},
};

// Several keys share a label, such as windD and Ten_windD: Ten_windD sorts first, so windD (900
// scaled by 0.1 to 90) overwrites it.
const LabelMap airLabels = {
    {"airH", "空气湿度"},
    {"airT", "空气温度"},
    {"ill", "光照度"},
    {"co2", "二氧化碳浓度"},
    {"dpH", "干式PH值"},
    {"windS", "风速"},
    {"windD", "风向"},
    {"atm", "大气压力"},
    {"rainF", "降雨量"},
    {"sDur", "日照时数"},
    {"Ten_windD", "风向"},
    {"Ten_maxWindS", "最大风速"},
    {"Ten_instantRain", "瞬时雨量"},
    {"Ten_rainF", "累计雨量"},
    {"Ten_UV", "紫外线"},
    {"Ten_ill", "光照度"},
    {"Ten_atm", "大气压"},
    {"day_rainF", "日累计雨量"},
    {"mon_rainF", "月累计雨量"},
    {"year_rainF", "年累计雨量"},
    {"day_sDur", "日累计日照时数"},
    {"mon_sDur", "月累计日照时数"},
    {"year_sDur", "年累计日照时数"},
    {"CH2O", "甲醛"},
    {"TVOC", "总有机气态物质"},
    {"TSP", "总悬浮颗粒物"},
    {"CO", "一氧化碳浓度"},
    {"O2-", "负氧离子浓度"},
    {"vbat", "电池电压"},
    {"posiSta", "定位状态"},
    {"gpsE/W", "经度方向"},
    {"gpsS/E", "纬度方向"},
    {"longitude", "经度"},
    {"latitude", "纬度"},
    {"TBQ", "TBQ总辐射"},
    {"PAR", "光合有效辐射"},
    {"wPH", "湿式PH值"},
    {"pm25", "PM2.5"},
    {"sleet", "雨雪传感器"},
    {"pm10", "PM10"},
    {"UV", "紫外线传感器"},
    {"SO2", "二氧化硫"},
    {"Noise", "噪声"},
    {"NH3N0", "氨氮"},
    {"dewH", "露点湿度"},
    {"dewT", "露点温度"},
    {"NH30", "氨气"},
    {"ORP", "氧化还原电位"},
    {"H2S", "硫化氢传感器"},
    {"O2", "氧气传感器"},
    {"smokeAlarm", "烟雾报警器"},
};

const LabelMap wqLabels = {
    {"eCap", "蒸发量"},
    {"LiquidT", "水温"},
    {"instantFlow", "液体瞬时流量"},
    {"totalFlow", "液体累计流量"},
    {"water", "水浸传感器"},
    {"ditchLevel", "沟渠水位"},
    {"OpenMoment", "沟渠瞬间流量"},
    {"OpenAddup", "沟渠累积流量"},
    {"turbidity", "浊度"},
    {"DO", "溶解氧"},
    {"LNH3N", "溶解氨氮"},
    {"waterSw", "水位监测"},
    {"level", "液位"},
    {"LiquidC", "液体电导率"},
    {"LiquidP", "液体压力"},
};

// The float literals are the single-precision values nearest to the decimals.
const std::map<std::string, float, std::less<>> scaleFactors = {
    // soil
    {"soilH", 0.1f},
    {"soilT", 0.1f},
    {"leafH", 0.1f},
    {"leafT", 0.1f},
    // air
    {"airH", 0.1f},
    {"airT", 0.1f},
    {"dpH", 0.1f},
    {"windS", 0.1f},
    {"windD", 0.1f},
    {"atm", 0.1f},
    {"rainF", 0.2f},
    {"Ten_maxWindS", 0.1f},
    {"Ten_instantRain", 0.1f},
    {"Ten_rainF", 0.1f},
    {"Ten_UV", 0.01f},
    {"Ten_ill", 0.1f},
    {"day_sDur", 0.1f},
    {"mon_sDur", 0.1f},
    {"year_sDur", 0.1f},
    {"CO", 0.1f},
    {"vbat", 0.001f},
    {"longitude", 0.000001f},
    {"latitude", 0.000001f},
    {"wPH", 0.01f},
    {"UV", 0.1f},
    {"SO2", 0.01f},
    {"Noise", 0.1f},
    {"NH3N0", 0.1f},
    {"dewH", 0.1f},
    {"dewT", 0.1f},
    {"NH30", 0.1f},
    {"ORP", 0.1f},
    {"H2S", 0.1f},
    {"O2", 0.1f},
    // water quality
    {"eCap", 0.01f},
    {"LiquidT", 0.1f},
    {"instantFlow", 0.1f},
    {"totalFlow", 0.1f},
    {"ditchLevel", 0.001f},
    {"turbidity", 0.1f},
    {"DO", 0.01f},
    {"LNH3N", 0.1f},
    {"LiquidP", 0.1f},
    // in no dictionary
    {"ditchInstant", 0.0001f},
    {"ditchTotal", 0.01f},
};

bool IsSensorCategory(std::string_view t) {
  return t == kAirSensor.name || t == kSoilSensor.name || t == kWqSensor.name;
}

// Texts come back unquoted and null as an empty text; booleans, arrays and objects go to the JSON
// writer.
std::string Strval(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "";
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_: {
      double d = v.get_double();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      // Fixed format without a precision: the shortest digits that read back exactly.
      char buf[400];
      // 400 bytes hold the longest fixed form of a finite double, the 300-odd digits of a value
      // near the double maximum or of the smallest subnormal.
      auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return std::string(buf, res.ptr);
    }
    case boost::json::kind::string:
      return std::string(v.get_string());
    default:
      return ruta::WriteJson(v);
  }
}

// Gives a sensor name such as dev7_1 its zorid: the 32-bit hash sys::Fnv1a32 makes of the name, so
// a name always gives the same id.
uint32_t generateID(std::string_view name) { return sys::Fnv1a32(name); }

namespace {

// A decimal text read as the nearest single-precision number ("25", "-1.5", "2e3", "+7",
// "inf", "nan"); the whole text must be a number. nullopt when it is not, or out of range.
std::optional<float> ParseFloat32(std::string_view s) {
  // The sign is removed by hand because from_chars does not accept a leading '+'. A second sign is
  // refused, since from_chars would read a '-' that was left behind and let "+-5" through.
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  }
  float f = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), f, std::chars_format::general);
  // Text after the number fails the end check; leading blanks and values beyond float range set an
  // error code.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return neg ? -f : f;
}

// Anything that does not read as a number counts as 0, such as the text "abc" or null (its Strval
// text is empty), and ScaleReading then keeps the raw value.
float ToFloat32(const boost::json::value& v) {
  switch (v.kind()) {
    // Decoded numbers are doubles first, then narrowed, as a JSON number would be.
    case boost::json::kind::int64:
      return static_cast<float>(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64:
      return static_cast<float>(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_:
      return static_cast<float>(v.get_double());
    case boost::json::kind::string:
      return ParseFloat32(v.get_string()).value_or(0.0f);
    default:
      return ParseFloat32(Strval(v)).value_or(0.0f);
  }
}

// "%.3f" of r, then trailing zeros removed one at a time, then one trailing point.
std::string FormatScaled(float r) {
  if (std::isnan(r)) return "NaN";
  if (std::isinf(r)) return r > 0 ? "+Inf" : "-Inf";
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(r));
  std::string s(buf, static_cast<size_t>(n));
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// A scaled text that is a JSON number (not NaN or an infinity) may be written bare.
bool IsFiniteScaled(const Reading& r) {
  if (!r.scaled || !r.value.is_string()) return false;
  std::string_view s = r.value.get_string();
  return !s.empty() && s != "NaN" && s != "+Inf" && s != "-Inf";
}

// Points into the static label maps and category constants, so it stays valid for the whole run.
struct Match {
  const std::string* label;
  const SensorCategory* category;
};

// The maps are tried in the order soil, air, water quality; the first that holds the key gives
// both the label and the category.
std::optional<Match> Lookup(std::string_view key) {
  if (auto it = soilLabels.find(key); it != soilLabels.end()) return Match{&it->second, &kSoilSensor};
  if (auto it = airLabels.find(key); it != airLabels.end()) return Match{&it->second, &kAirSensor};
  if (auto it = wqLabels.find(key); it != wqLabels.end()) return Match{&it->second, &kWqSensor};
  return std::nullopt;
}

}  // namespace

Reading ScaleReading(const boost::json::value& raw, float factor) {
  float r = ToFloat32(raw) * factor;
  if (r != 0.0f || std::isnan(r)) return Reading{boost::json::string(FormatScaled(r)), true};
  return Reading{raw, false};
}

namespace {

// Boost.JSON parses a number beyond the double range as an infinity. The parser's depth limit
// bounds this recursion.
bool AllFinite(const boost::json::value& v) {
  if (v.is_double()) return std::isfinite(v.get_double());
  if (v.is_array()) return std::all_of(v.get_array().begin(), v.get_array().end(), AllFinite);
  if (v.is_object()) {
    for (const auto& m : v.get_object()) {
      if (!AllFinite(m.value())) return false;
    }
  }
  return true;
}

}  // namespace

boost::json::object DecodeSensorPayload(std::string_view payload) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(payload, ec);
  // An empty object stands for every failure: text that is not JSON, JSON that is not an object,
  // or an infinite number anywhere inside it.
  if (ec || !v.is_object() || !AllFinite(v)) return {};
  return std::move(v.as_object());
}

Translation TranslateMessage(const boost::json::object& msg, SensorRoad road) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(msg.size());
  for (const auto& kv : msg) members.push_back(&kv);
  // Sorting makes the result independent of member order: for soilH, soilT and vbat, vbat is
  // matched last, so the category is air even though two of the keys are soil keys.
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });

  Translation out;
  for (const auto* kv : members) {
    std::string_view key = kv->key();
    Reading rd;
    if (auto f = scaleFactors.find(key); f != scaleFactors.end())
      rd = ScaleReading(kv->value(), f->second);
    else
      rd = Reading{kv->value(), false};

    if (auto m = Lookup(key)) {
      out.category = m->category;
      // The log gets a copy before the reading is moved on the next line; on other roads the log
      // stays empty.
      if (road == SensorRoad::kMqtt) out.log[*m->label] = rd.value;
      out.readings[*m->label] = std::move(rd);
    } else if (road == SensorRoad::kMqtt) {
      // Unmatched keys reach only the MQTT log, under their own name and with any scaling applied.
      out.log[std::string(key)] = std::move(rd.value);
    }
  }
  return out;
}

// Writes { "a": 1,  "b": 2}, with a blank after the brace and after each ", ", so entries are
// separated by a comma and two blanks.
std::string sortMap(const Readings& readings) {
  std::string out = "{";
  bool first = true;
  for (const auto& [label, rd] : readings) {
    if (!first) out += ", ";
    first = false;
    out += ' ';
    out += ruta::WriteJson(boost::json::value(boost::json::string(label)));
    out += ": ";
    const boost::json::value& v = rd.value;
    // Finite scaled texts and plain numbers are written bare, so "21.5" becomes 21.5; texts, NaN
    // or infinite values, booleans, null and containers go through the JSON writer, which quotes
    // texts.
    if (IsFiniteScaled(rd)) {
      out += v.get_string();
    } else if (v.is_int64() || v.is_uint64() || (v.is_double() && std::isfinite(v.get_double()))) {
      out += Strval(v);
    } else {
      out += ruta::WriteJson(v);
    }
  }
  out += '}';
  return out;
}

namespace {
constexpr ruta::JsonStyle kStandardEncoder{0, true, false};
}

std::string EncodeStandard(const std::map<std::string, boost::json::value>& m) {
  boost::json::object o;
  o.reserve(m.size());
  for (const auto& [k, v] : m) o.emplace(k, v);  // std::map: already in byte order
  return ruta::WriteJson(o, kStandardEncoder);
}

// Unlike sortMap, this writes scaled readings as JSON texts, so soilH 253 appears as "25.3" in
// quotes, while an unscaled 0 stays a bare number.
std::string EncodeStandard(const Readings& readings) {
  boost::json::object o;
  o.reserve(readings.size());
  for (const auto& [k, rd] : readings) o.emplace(k, rd.value);
  return ruta::WriteJson(o, kStandardEncoder);
}

}  // namespace sensors

// The SaiTong sensor vocabulary: vendor keys, their labels and categories, scale factors,
// and the translation of one decoded message into readings, shared by the MQTT-file road
// and the record-stream road.
//
// Everything here is immutable after static initialisation and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace sensors {

// A sensor category: its name (the `type` column of `sensor`) and its number (the suffix of
// a sensor name on the MQTT road).
struct SensorCategory {
  std::string_view name;
  int number;
};

inline constexpr SensorCategory kSoilSensor{"soil-sensor", 1};
inline constexpr SensorCategory kAirSensor{"air-sensor", 2};
inline constexpr SensorCategory kWqSensor{"wq-sensor", 3};

// Whether t is one of the three category names.
bool IsSensorCategory(std::string_view t);

using LabelMap = std::map<std::string, std::string, std::less<>>;

// Vendor key -> label, one map per category. A key belongs to at most one of them.
extern const LabelMap soilLabels;
extern const LabelMap airLabels;
extern const LabelMap wqLabels;
// Vendor key -> single-precision factor that turns a raw value into engineering units.
extern const std::map<std::string, float, std::less<>> scaleFactors;

// Text form of a value: integers in decimal, doubles in the shortest fixed-point form that
// reads back exactly (25.3, 1000000, 0.0000001), strings as they are, null as "", anything
// else (bool, array, object) as its compact JSON text.
std::string Strval(const boost::json::value& v);

// 32-bit FNV-1a of the name's bytes: the zorid of a sensor made on the MQTT road.
uint32_t generateID(std::string_view name);

// One translated value.
struct Reading {
  boost::json::value value;  // as it came, or the scaled decimal text
  bool scaled = false;       // value is a decimal text made by scaling (rendered bare by sortMap)
};

// Label -> reading, in byte order of the labels.
using Readings = std::map<std::string, Reading>;

// Applies the key's scale factor: the value becomes a single-precision number v (numbers
// directly, texts parsed as decimals, other values through Strval; unparsable counts as 0),
// r = v * factor in single precision, and when r is not 0 (NaN included) the reading is the
// "%.3f" text of r without trailing zeros and then without a trailing point (25.300 -> 25.3,
// 12.000 -> 12). When r is 0 the value is kept as it came (0 stays 0, "abc" stays "abc").
Reading ScaleReading(const boost::json::value& raw, float factor);

// The road a message arrived on: MQTT keeps unmatched keys in the log entry; the record
// stream drops them.
enum class SensorRoad { kMqtt, kStream };

struct Translation {
  Readings readings;                        // label -> value for dictionary keys
  std::map<std::string, boost::json::value> log;  // MQTT road: label or unmatched key -> value
  const SensorCategory* category = nullptr;  // null when no key matched a dictionary
};

// Translates one decoded message. Keys are handled in byte order, so when keys of several
// dictionaries meet, the dictionary of the last matched key in byte order decides the category,
// and of two keys with one label (windD, Ten_windD) the later in byte order gives the value.
Translation TranslateMessage(const boost::json::object& msg, SensorRoad road);

// The payload of an MQTT message as a JSON object; anything that does not decode to one gives
// an empty object (a message without readings). A number beyond the range of a double counts
// as undecodable too: it would decode as an infinity, which no JSON text can carry back out.
boost::json::object DecodeSensorPayload(std::string_view payload);

// The `props` text of a sensor on the MQTT road: labels in byte order, laid out as
// `{ "a": 1,  "b": "x"}` (a blank before each label, two after each separating comma).
// Scaled texts and numbers are written bare; other values in their JSON form.
std::string sortMap(const Readings& readings);

// A label/key -> value map as the standard encoder writes it: compact, keys in byte order,
// texts quoted (so scaled readings are quoted), < > & escaped as \u003c \u003e \u0026.
std::string EncodeStandard(const std::map<std::string, boost::json::value>& m);
std::string EncodeStandard(const Readings& readings);

}  // namespace sensors

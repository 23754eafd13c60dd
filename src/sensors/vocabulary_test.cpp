/*
 * Tests that pin the sensor vocabulary and its translation. They check that the label dictionaries
 * are disjoint and have the expected sizes, and spot-check labels and scale factors. Decoding,
 * text rendering, FNV ids and single-precision scaling are driven through tables of JSON inputs.
 * TranslateMessage is checked on both roads for readings, log entries and category choice. Last
 * come the two output layouts, sortMap and EncodeStandard.
 */
#include "sensors/vocabulary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include <boost/json/parse.hpp>

namespace sensors {
namespace {

namespace json = boost::json;

TEST(SensorVocabulary, DictionariesAreDisjointAndComplete) {
  // These sizes fix the dictionaries, so any added or removed vendor key must update them here
  // too.
  EXPECT_EQ(soilLabels.size(), 10u);
  EXPECT_EQ(airLabels.size(), 51u);
  EXPECT_EQ(wqLabels.size(), 15u);
  EXPECT_EQ(scaleFactors.size(), 45u);
  // keys gathers the keys of all three dictionaries; a failed insert means the key was already in
  // an earlier one, which would break the one-dictionary-per-key rule.
  std::set<std::string> keys;
  for (const LabelMap* m : {&soilLabels, &airLabels, &wqLabels})
    for (const auto& [k, label] : *m) {
      EXPECT_TRUE(keys.insert(k).second) << k << " is in two dictionaries";
      EXPECT_FALSE(label.empty()) << k;
    }
  // Every factor belongs to a dictionary key, except the two ditch counters.
  for (const auto& [k, f] : scaleFactors) {
    SCOPED_TRACE(k);
    // A factor may exist without a label only for the two ditch counters; any other orphan factor
    // fails here.
    EXPECT_TRUE(keys.count(k) || k == "ditchInstant" || k == "ditchTotal");
    EXPECT_GT(f, 0.0f);
  }
}

TEST(SensorVocabulary, SpotChecksOfLabelsAndFactors) {
  struct Case {
    const LabelMap* dict;
    const char* key;
    const char* label;
    float factor;  // 0: none
  };
  // Rows with a null dictionary check only the factor, for keys that have no label at all.
  const Case cases[] = {
      {&soilLabels, "soilH", "土壤湿度", 0.1f},       {&soilLabels, "SoilSS", "土壤水势", 0},
      {&airLabels, "rainF", "降雨量", 0.2f},          {&airLabels, "vbat", "电池电压", 0.001f},
      {&airLabels, "longitude", "经度", 0.000001f},   {&airLabels, "Ten_UV", "紫外线", 0.01f},
      {&airLabels, "O2-", "负氧离子浓度", 0},         {&airLabels, "gpsE/W", "经度方向", 0},
      {&airLabels, "pm25", "PM2.5", 0},               {&wqLabels, "ditchLevel", "沟渠水位", 0.001f},
      {&wqLabels, "DO", "溶解氧", 0.01f},             {&wqLabels, "LiquidC", "液体电导率", 0},
      {nullptr, "ditchInstant", nullptr, 0.0001f},    {nullptr, "ditchTotal", nullptr, 0.01f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.dict) {
      auto it = c.dict->find(c.key);
      ASSERT_NE(it, c.dict->end());
      EXPECT_EQ(it->second, c.label);
    }
    auto f = scaleFactors.find(c.key);
    // A zero factor in the case table means the key must have no entry in scaleFactors, not an
    // entry of 0.
    if (c.factor == 0) {
      EXPECT_EQ(f, scaleFactors.end());
    } else {
      ASSERT_NE(f, scaleFactors.end());
      EXPECT_EQ(f->second, c.factor);  // exact: the nearest single-precision value
    }
  }
}

// A number beyond the double range decodes as an infinity, which the log encoder refuses with
// an exception: such a payload is an undecodable one (no readings), not a failure that keeps
// the message file for ever.
TEST(SensorVocabulary, PayloadWithOutOfRangeNumberDecodesToNothing) {
  // 1e308 is still a finite double and keeps both members, while 1e338, -1e400 and a nested 1e999
  // empty the whole object rather than dropping one member; a top-level array and truncated text
  // also give an empty object.
  struct Case {
    const char* payload;
    size_t members;
  } cases[] = {
      {R"({"temp":"25.3","humi":61})", 2},
      {R"({"temp":"25.3","x":1e308})", 2},
      {R"({"temp":"25.3","x":1e338})", 0},
      {R"({"temp":"25.3","x":-1e400})", 0},
      {R"({"temp":"25.3","x":[1,{"y":1e999}]})", 0},
      {R"([1,2])", 0},
      {R"({"temp":)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const json::object o = DecodeSensorPayload(c.payload);
    EXPECT_EQ(o.size(), c.members);
    // Whatever was decoded must translate into a log that encodes without throwing, which an
    // infinity would not.
    const Translation t = TranslateMessage(o, SensorRoad::kMqtt);
    EXPECT_NO_THROW(EncodeStandard(t.log));
  }
}

TEST(SensorVocabulary, Strval) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The largest uint64 prints in full, and 1e6 and 1e-7 come out in fixed point with no exponent;
  // null and the empty string both give "", while bool, array and object keep their compact JSON
  // text.
  const Case cases[] = {
      {"253", "253"},          {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"25.3", "25.3"},        {"1e6", "1000000"},
      {"1e-7", "0.0000001"},   {"0.1", "0.1"},
      {"\"abc\"", "abc"},      {"\"\"", ""},
      {"null", ""},            {"true", "true"},
      {"[1,\"a\"]", "[1,\"a\"]"}, {"{\"b\":2}", "{\"b\":2}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Strval(json::parse(c.json)), c.want);
  }
}

TEST(SensorVocabulary, GenerateIdIsFnv1a) {
  // Reference values of 32-bit FNV-1a.
  EXPECT_EQ(generateID(""), 2166136261u);
  // 214 checks that names differing only in their last byte get different ids.
  EXPECT_EQ(generateID("a"), 0xe40c292cu);
  EXPECT_EQ(generateID("foobar"), 0xbf9cf968u);
  EXPECT_NE(generateID("dev7_1"), generateID("dev7_2"));
}

TEST(SensorVocabulary, ScaleReading) {
  struct Case {
    const char* raw;  // JSON
    float factor;
    const char* want;  // JSON of the resulting value
    bool scaled;
  };
  // Trace of the first case: 253 times 0.1f gives about 25.3, "%.3f" gives "25.300", and trimming
  // the zeros gives "25.3". The case "1" times 0.0001f is not 0 before rounding, so it is still
  // scaled, and "0.000" becomes "0". "1e99" overflows single precision, counts as 0 and is kept
  // raw.
  const Case cases[] = {
      {"253", 0.1f, "\"25.3\"", true},
      {"\"215\"", 0.1f, "\"21.5\"", true},
      {"3600", 0.001f, "\"3.6\"", true},
      {"120", 0.1f, "\"12\"", true},            // 12.000 -> 12
      {"-5", 0.1f, "\"-0.5\"", true},           // -0.500 -> -0.5
      {"\"-5\"", 0.1f, "\"-0.5\"", true},
      {"\"+5\"", 0.1f, "\"0.5\"", true},
      {"1", 0.0001f, "\"0\"", true},            // 0.000 -> "0." -> "0": not 0 before rounding
      {"116397128", 0.000001f, "\"116.397\"", true},
      {"2.5", 0.2f, "\"0.5\"", true},
      {"\"2e3\"", 0.1f, "\"200\"", true},
      {"0", 0.1f, "0", false},                  // scales to 0: the raw value stays
      {"\"0\"", 0.1f, "\"0\"", false},
      {"\"abc\"", 0.1f, "\"abc\"", false},      // does not parse: counts as 0
      {"\"12a\"", 0.1f, "\"12a\"", false},
      {"\" 12\"", 0.1f, "\" 12\"", false},
      {"true", 0.1f, "true", false},
      {"null", 0.1f, "null", false},
      {"[1]", 0.1f, "[1]", false},
      {"\"1e99\"", 0.1f, "\"1e99\"", false},    // out of single-precision range: counts as 0
      {"\"nan\"", 0.1f, "\"NaN\"", true},       // NaN is not 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.raw) + " x " + std::to_string(c.factor));
    Reading r = ScaleReading(json::parse(c.raw), c.factor);
    // JSON values are compared, so the text "0" and the number 0 are different results.
    EXPECT_EQ(r.value, json::parse(c.want));
    EXPECT_EQ(r.scaled, c.scaled);
  }
}

TEST(SensorVocabulary, ScalingIsSinglePrecision) {
  // In double precision these would print 8193.600 and 8192.110.
  EXPECT_EQ(ScaleReading(json::parse("81936"), 0.1f).value, json::parse("\"8193.601\""));
  EXPECT_EQ(ScaleReading(json::parse("819211"), 0.01f).value, json::parse("\"8192.109\""));
}

// as_object throws when the parsed text is not an object, so every test message must be a JSON
// object.
json::object Obj(const char* text) { return json::parse(text).as_object(); }

TEST(SensorVocabulary, TranslateMqttRoad) {
  // soilH and soilT are soil keys and foo is unknown; ditchTotal has a factor but no label, so it
  // is scaled (300 × 0.01 → "3") into the log but adds no reading and does not affect the
  // category.
  Translation t = TranslateMessage(Obj(R"({"soilH":253,"soilT":"215","foo":1,"ditchTotal":300})"), SensorRoad::kMqtt);
  ASSERT_NE(t.category, nullptr);
  EXPECT_EQ(t.category->name, "soil-sensor");
  EXPECT_EQ(t.category->number, 1);
  ASSERT_EQ(t.readings.size(), 2u);
  EXPECT_EQ(t.readings.at("土壤湿度").value, json::parse("\"25.3\""));
  EXPECT_TRUE(t.readings.at("土壤湿度").scaled);
  EXPECT_EQ(t.readings.at("土壤温度").value, json::parse("\"21.5\""));
  // The log entry: labels for dictionary keys, own keys (scaled where they have a factor) for the rest.
  ASSERT_EQ(t.log.size(), 4u);
  EXPECT_EQ(t.log.at("foo"), json::parse("1"));
  EXPECT_EQ(t.log.at("ditchTotal"), json::parse("\"3\""));
  EXPECT_EQ(t.log.at("土壤湿度"), json::parse("\"25.3\""));
  // ASCII keys sort before the UTF-8 labels, and the scaled readings are written quoted.
  EXPECT_EQ(EncodeStandard(t.log), R"({"ditchTotal":"3","foo":1,"土壤温度":"21.5","土壤湿度":"25.3"})");
}

TEST(SensorVocabulary, TranslateStreamRoadDropsUnknownKeys) {
  // On the stream road foo is dropped and the log stays empty; eCap 1234 scales to "12.34", and DO
  // "abc" does not parse, counts as 0 and is kept as it came.
  Translation t = TranslateMessage(Obj(R"({"eCap":1234,"foo":"x","DO":"abc"})"), SensorRoad::kStream);
  ASSERT_NE(t.category, nullptr);
  EXPECT_EQ(t.category->name, "wq-sensor");
  EXPECT_TRUE(t.log.empty());
  EXPECT_EQ(EncodeStandard(t.readings), R"({"溶解氧":"abc","蒸发量":"12.34"})");
}

TEST(SensorVocabulary, CategoryOfMixedKeysIsTheLastMatchedInByteOrder) {
  struct Case {
    const char* msg;
    const char* category;  // nullptr: no dictionary key
  };
  // Upper case sorts before lower case in byte order, so "DO" is matched before "airT", and air
  // decides. ditchTotal alone matches no dictionary, so the category is null.
  const Case cases[] = {
      {R"({"soilH":253,"vbat":3600})", "air-sensor"},   // "soilH" < "vbat"
      {R"({"vbat":3600,"soilH":253})", "air-sensor"},   // member order does not matter
      {R"({"airT":200,"soilH":253})", "soil-sensor"},   // "airT" < "soilH"
      {R"({"DO":5,"airT":200})", "air-sensor"},         // upper case sorts first
      {R"({"airT":200,"water":1})", "wq-sensor"},
      {R"({"foo":1,"ditchTotal":2})", nullptr},
      {R"({})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    // Both roads must choose the same category for the same message.
    for (SensorRoad road : {SensorRoad::kMqtt, SensorRoad::kStream}) {
      Translation t = TranslateMessage(Obj(c.msg), road);
      if (!c.category) {
        EXPECT_EQ(t.category, nullptr);
        EXPECT_TRUE(t.readings.empty());
      } else {
        ASSERT_NE(t.category, nullptr);
        EXPECT_EQ(t.category->name, c.category);
      }
    }
  }
}

TEST(SensorVocabulary, SharedLabelKeepsOneEntry) {
  // "Ten_windD" sorts before "windD", so windD's (scaled) value is the one kept.
  Translation t = TranslateMessage(Obj(R"({"windD":900,"Ten_windD":45})"), SensorRoad::kMqtt);
  // Both keys map to one label, so there is one reading and, on the MQTT road, one log entry;
  // windD's 900 scales to "90".
  ASSERT_EQ(t.readings.size(), 1u);
  EXPECT_EQ(t.readings.at("风向").value, json::parse("\"90\""));
  EXPECT_EQ(t.log.size(), 1u);
}

TEST(SensorVocabulary, SortMapLayout) {
  struct Case {
    const char* name;
    Readings in;
    const char* want;
  };
  // An empty map gives "{}" with no blanks. Scaled texts are written bare, so 25.3 has no quotes,
  // while unscaled texts stay quoted with their escapes. A scaled "NaN" is quoted, since a bare
  // NaN would not be JSON.
  const Case cases[] = {
      {"empty", {}, "{}"},
      {"one scaled", {{"土壤湿度", {json::string("25.3"), true}}}, R"({ "土壤湿度": 25.3})"},
      {"two, byte order",
       {{"土壤温度", {json::string("21.5"), true}}, {"土壤湿度", {json::string("25.3"), true}}},
       R"({ "土壤温度": 21.5,  "土壤湿度": 25.3})"},
      {"kinds",
       {{"a", {json::value(0), false}},
        {"b", {json::string("abc"), false}},
        {"c", {json::value(true), false}},
        {"d", {json::value(nullptr), false}},
        {"e", {json::value(2.5), false}},
        {"f", {json::string("say \"hi\""), false}},
        {"g", {json::string("12"), false}}},  // an unscaled text stays a text
       R"({ "a": 0,  "b": "abc",  "c": true,  "d": null,  "e": 2.5,  "f": "say \"hi\"",  "g": "12"})"},
      {"scaled NaN stays valid JSON", {{"x", {json::string("NaN"), true}}}, R"({ "x": "NaN"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = sortMap(c.in);
    EXPECT_EQ(got, c.want);
    // Each layout is parsed back to prove it is valid JSON.
    boost::system::error_code ec;
    json::parse(got, ec);
    EXPECT_FALSE(ec) << "not JSON: " << got;
  }
}

TEST(SensorVocabulary, StandardEncoderEscapesHtml) {
  EXPECT_EQ(EncodeStandard(std::map<std::string, json::value>{{"k", json::string("<a&b>")}}),
            R"({"k":"\u003ca\u0026b\u003e"})");
}

TEST(SensorVocabulary, IsSensorCategory) {
  // Matching is exact bytes: a different case, a trailing blank, the empty string or a bare
  // "sensor" are all rejected.
  for (const char* t : {"air-sensor", "soil-sensor", "wq-sensor"}) EXPECT_TRUE(IsSensorCategory(t)) << t;
  for (const char* t : {"", "Air-sensor", "sensor", "soil-sensor "}) EXPECT_FALSE(IsSensorCategory(t)) << t;
}

}  // namespace
}  // namespace sensors

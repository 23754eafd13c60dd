/*
 * Tests how packed MQTT records are decoded: MqttHeard::setHeard reads the 12-byte header, and
 * ParseMqttRecords splits a byte stream into records or throws for the whole stream.
 */
#include "sensors/proc_sensor.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sensors {
namespace {

// One record as the upstream service lays it out.
std::string Record(int64_t ts, uint8_t dtype, const std::string& topic, const std::string& msg) {
  // Lays out an 8-byte little-endian timestamp, a type byte, a one-byte topic length and a
  // two-byte little-endian message length, then the topic and the message; lengths too big for
  // their field are cut to its width.
  std::string r;
  for (int i = 0; i < 8; ++i) r += static_cast<char>((static_cast<uint64_t>(ts) >> (8 * i)) & 0xff);
  r += static_cast<char>(dtype);
  r += static_cast<char>(topic.size());
  r += static_cast<char>(msg.size() & 0xff);
  r += static_cast<char>((msg.size() >> 8) & 0xff);
  return r + topic + msg;
}

TEST(SensorStream, SetHeardReadsLittleEndianFields) {
  MqttHeard h;
  // Only the 12 header bytes are handed over; -2, 200 and 0x1234 test the timestamp sign, the
  // unsigned topic length and the order of the length bytes.
  h.setHeard(Record(-2, 0xfe, std::string(200, 't'), std::string(0x1234, 'm')).substr(0, 12));
  EXPECT_EQ(h.Ts, -2);
  EXPECT_EQ(h.DType, 0xfe);
  EXPECT_EQ(h.TCount, 200);
  EXPECT_EQ(h.MCount, 0x1234);

  // Any length but 12 leaves the header as it was.
  for (size_t n : {0, 11, 13}) {
    SCOPED_TRACE(n);
    MqttHeard same = h;
    same.setHeard(std::string(n, '\x01'));
    EXPECT_EQ(same.Ts, h.Ts);
    EXPECT_EQ(same.TCount, h.TCount);
    EXPECT_EQ(same.MCount, h.MCount);
  }
}

TEST(SensorStream, ParsesConsecutiveRecords) {
  std::string data = Record(1714523400, 1, "a/up/b/c", R"({"soilH":253})") + Record(7, 2, "", "") +
                     Record(8, 3, "t", std::string(70000 % 65536, 'x'));
  std::vector<Mqtt> recs = ParseMqttRecords(data);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].MqttHeard.Ts, 1714523400);
  EXPECT_EQ(recs[0].MqttTheme, "a/up/b/c");
  EXPECT_EQ(recs[0].MqttMsg, R"({"soilH":253})");
  EXPECT_EQ(recs[1].MqttTheme, "");
  EXPECT_EQ(recs[1].MqttMsg, "");
  EXPECT_EQ(recs[2].MqttHeard.DType, 3);
  EXPECT_EQ(recs[2].MqttMsg.size(), 70000u % 65536);
  EXPECT_TRUE(ParseMqttRecords("").empty());
}

TEST(SensorStream, TruncatedStreamsFailWhole) {
  std::string good = Record(1, 0, "t", R"({"a":1})");
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"short header", good + std::string(11, '\0')},
      {"topic past the end", good + Record(1, 0, "topic", "").substr(0, 14)},
      {"message past the end", good + Record(1, 0, "t", "0123456789").substr(0, 20)},
      {"first record cut", good.substr(0, good.size() - 1)},
  };
  // Each tail follows a sound record, yet no record comes back: 11 header bytes, a 17-byte record
  // cut to 14 (2 of 5 topic bytes), a 23-byte one cut to 20 (7 of 10 message bytes), and the sound
  // record short by one byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(ParseMqttRecords(c.data), std::runtime_error);
  }
}

}  // namespace
}  // namespace sensors

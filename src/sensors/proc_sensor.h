// The SaiTong record stream format: the records of a decompressed sensor body handed over by
// the meta-file ingestion (their storage: sensors/sensor_stream.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sensors {

// Size of a record header in bytes.
inline constexpr size_t kMqttHeardSize = 12;

// A record header: little-endian, 12 bytes.
struct MqttHeard {
  int64_t Ts = 0;  // bytes 0-7, signed; read, not used
  int DType = 0;   // byte 8, unsigned; read, not used
  int TCount = 0;  // byte 9, unsigned: topic length
  int MCount = 0;  // bytes 10-11, unsigned: message length

  // Fills the header from exactly kMqttHeardSize bytes; any other length leaves it unchanged.
  void setHeard(std::string_view b);
};

// One record: header, topic (not used) and message (the JSON object text of one reading).
struct Mqtt {
  sensors::MqttHeard MqttHeard;
  std::string MqttTheme;
  std::string MqttMsg;
};

// Splits a whole stream into records. Raises kelog::Error when a header or the lengths it
// gives run past the end of the data, so a damaged stream yields no record at all.
std::vector<Mqtt> ParseMqttRecords(std::string_view data);

}  // namespace sensors

// The SaiTong record stream: the records of a decompressed sensor body (handed over by the
// meta-file ingestion) and their storage as current readings and reading history.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sqlet/record.h"
#include "sys/clock.h"

namespace sqlet {
class Operator;
}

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

// Stores every record of a stream, in order: each message is decoded (a message that is not a
// JSON object raises and ends the stream; earlier records stay stored) and translated with
// unmatched keys dropped; the sensor row (found by the device's zorid) is inserted from the
// device record, with `type`, `props` and `category` set, or its `props` replaced whole; and
// one `sensor_log` row is appended. device: the column map made from the meta file
// (biotope, zorid, network, status, created); category: the marker text. Raises on any
// parsing or database failure.
void saiTongSensor(sqlet::Operator& db, const std::string& records, const sqlet::Record& device,
                   const std::string& category);
// The same on the service's pool: the form installed as the stream decoder.
void saiTongSensor(const std::string& records, const sqlet::Record& device, const std::string& category);

}  // namespace sensors

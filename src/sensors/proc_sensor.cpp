/*
 * Splits a byte stream into back-to-back records, each a 12-byte header followed by a topic and
 * then a message. The header's lengths decide where the next record starts. setHeard decodes one
 * header, and ParseMqttRecords walks the offset through the stream, checking each header and body
 * against the bytes left.
 */
#include "sensors/proc_sensor.h"

#include "common/file_routines.h"
#include "kelog/kelog.h"

namespace sensors {

void MqttHeard::setHeard(std::string_view b) {
  if (b.size() != kMqttHeardSize) return;
  Ts = common::BytesToInt(b.substr(0, 8));
  DType = static_cast<int>(common::BytesToInt(b.substr(8, 1)));
  TCount = static_cast<int>(common::BytesToInt(b.substr(9, 1)));
  MCount = static_cast<int>(common::BytesToInt(b.substr(10, 2)));
}

std::vector<Mqtt> ParseMqttRecords(std::string_view data) {
  std::vector<Mqtt> out;
  size_t off = 0;
  while (off < data.size()) {
    // Any leftover tail of 1 to 11 bytes throws rather than being dropped silently.
    if (data.size() - off < kMqttHeardSize)
      throw kelog::Error(kelog::Sprintf("sensor record %d at offset %d: header runs past the end of %d bytes",
                                        {out.size(), off, data.size()}));
    Mqtt m;
    m.MqttHeard.setHeard(data.substr(off, kMqttHeardSize));
    // Summed as size_t. For example, TCount 13 and MCount 300 need 313 bytes after the header.
    size_t body = static_cast<size_t>(m.MqttHeard.TCount) + static_cast<size_t>(m.MqttHeard.MCount);
    // The subtraction cannot wrap, since the check above guarantees off + 12 <= size.
    if (data.size() - off - kMqttHeardSize < body)
      throw kelog::Error(kelog::Sprintf(
          "sensor record %d at offset %d: topic of %d and message of %d bytes run past the end of %d bytes",
          {out.size(), off, m.MqttHeard.TCount, m.MqttHeard.MCount, data.size()}));
    // The offset moves only after both checks pass, so the errors report where the record starts.
    off += kMqttHeardSize;
    m.MqttTheme.assign(data.substr(off, static_cast<size_t>(m.MqttHeard.TCount)));
    off += static_cast<size_t>(m.MqttHeard.TCount);
    m.MqttMsg.assign(data.substr(off, static_cast<size_t>(m.MqttHeard.MCount)));
    off += static_cast<size_t>(m.MqttHeard.MCount);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace sensors

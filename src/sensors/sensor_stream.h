// SaiTong record streams handed over by the ingestion worker: their decoding into readings
// and their storage, a whole stream in one transaction.
//
// The record-stream road of the sensors subsystem (see sensors/sensors.h), which owns the
// sensor and sensor_log tables this writes.
#pragma once

#include <string>
#include <vector>

#include "sqlet/record.h"

namespace sqlet {
class Pool;
}

namespace sensors {

// One record of a stream, decoded and translated for the meta-file road.
struct StreamReading {
  std::string type;   // category name ("" when no key matched a dictionary)
  std::string props;  // the readings as the standard JSON encoder writes them
};

// Decodes the records that follow the marker record. Raises kelog::Error when the stream
// is damaged (a header or its lengths run past the end, a message that is not a JSON
// object): such a stream can never be stored, and nothing of it is.
std::vector<StreamReading> DecodeSensorStream(const std::string& records);

// Stores the readings of one stream in one transaction: per reading, in order, the sensor
// row found by the device's zorid is inserted from `device` (with `type`, `props` and
// `category` set) or gets its `props` replaced whole and `updated` moved, and one
// `sensor_log` row is added. device: the column map built from the meta file (biotope,
// zorid, network, status, created). stream_key: a text that names this delivery of the
// stream (its meta file and content); the history row of reading i gets the id
// StreamReadingId(stream_key, i), and a row whose id is already stored is left as it is,
// so storing the same stream again (a redo after a crash) adds nothing. Raises on a
// database failure, with nothing of the stream stored. No readings: no statement at all.
void StoreSensorStream(sqlet::Pool& pool, const std::vector<StreamReading>& readings, const sqlet::Record& device,
                       const std::string& category, const std::string& stream_key);

// The stream reader a SaiTong body is handed to: DecodeSensorStream, then StoreSensorStream
// with the same arguments, so a damaged stream stores nothing and a sound one is stored whole.
// records: the bytes after the marker record; category: the marker text. Raises on a damaged
// stream or a database failure. The meta-file ingestion runs the two steps itself, because it
// treats their failures apart (a damaged body is dropped, a body whose storing failed is kept
// for the next pass).
void saiTongSensor(sqlet::Pool& pool, const std::string& records, const sqlet::Record& device,
                   const std::string& category, const std::string& stream_key);

// The `sensor_log` id of reading `index` of a stream: a version-4-shaped UUID made from a
// hash of the key and the index, the same for the same input every time.
std::string StreamReadingId(const std::string& stream_key, size_t index);

}  // namespace sensors

// Hand-over of SaiTong sensor record streams from the ingestion worker to the sensor
// subsystem, which installs its decoder before the workers start.
#pragma once

#include <functional>
#include <string>

#include "sqlet/record.h"

namespace service {

// records: the stream after its marker record; device: the column map built from the meta
// file (biotope, zorid, network, status, created); category: the marker text ("SaiTong").
// Raises on failure.
using SensorStreamDecoder =
    std::function<void(const std::string& records, const sqlet::Record& device, const std::string& category)>;

// Installs the decoder. Call during start-up, before any worker runs.
void SetSensorStreamDecoder(SensorStreamDecoder decoder);

// Runs the installed decoder; with none installed the stream is logged as consumed unread.
void DecodeSensorStream(const std::string& records, const sqlet::Record& device, const std::string& category);

}  // namespace service

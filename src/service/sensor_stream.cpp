/*
 * Keeps the single decoder installed at start-up and passes each sensor stream to it; with none
 * installed, it logs the stream's size and category instead.
 */
#include "service/sensor_stream.h"

#include "kelog/kelog.h"

namespace service {

namespace {
SensorStreamDecoder g_decoder;  // written once during start-up, read-only afterwards
}

void SetSensorStreamDecoder(SensorStreamDecoder decoder) { g_decoder = std::move(decoder); }

void DecodeSensorStream(const std::string& records, const sqlet::Record& device, const std::string& category) {
  if (g_decoder) {
    g_decoder(records, device, category);
    return;
  }
  (void)device;
  kelog::Log("sensor stream ({{n}} bytes, {{category}}) consumed without a decoder",
             {"n", records.size(), "category", category});
}

}  // namespace service

// The payload of one MQTT sensor message: decoded to a JSON object as the MQTT road decodes it
// (anything else counts as an empty object), translated on both roads, and the readings
// written as the stored props texts.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sensors/vocabulary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const boost::json::object msg =
      sensors::DecodeSensorPayload(std::string_view(reinterpret_cast<const char*>(data), size));
  for (auto road : {sensors::SensorRoad::kMqtt, sensors::SensorRoad::kStream}) {
    sensors::Translation t = sensors::TranslateMessage(msg, road);
    (void)sensors::sortMap(t.readings);
    (void)sensors::EncodeStandard(t.readings);
    (void)sensors::EncodeStandard(t.log);
  }
  return 0;
}

// The records of a decompressed SaiTong record stream (what follows its marker record), split
// and decoded as the ingestion does before it stores anything.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kelog/error.h"
#include "sensors/sensor_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    (void)sensors::DecodeSensorStream(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const kelog::Error&) {
    // A damaged stream: refused whole.
  }
  return 0;
}

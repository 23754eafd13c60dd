// The text of the configuration file, decoded as start-up decodes it (nesting bound, YAML,
// the known members), without the path resolution and directories that follow.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "service/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  service::Config c;
  try {
    service::DecodeConfigText(std::string_view(reinterpret_cast<const char*>(data), size), &c);
  } catch (const std::exception&) {
    // Refused text: start-up reports it and stops.
  }
  return 0;
}

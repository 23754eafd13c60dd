// A JSON request body as the argument rules decode it into name -> text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/message.h"
#include "ruta/json_args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Values args;
  (void)ruta::DecodeJsonArgs(std::string_view(reinterpret_cast<const char*>(data), size), &args);
  return 0;
}

/*
 * Turns method names into bits and combines them: HttpMethod::Value looks up its stored name
 * through MethodValue, and HttpMethods::Value ORs the bits of a list.
 */
#include "ruta/methods.h"

#include <strings.h>

namespace ruta {

uint32_t MethodValue(std::string_view name) {
  struct Known {
    std::string_view name;
    uint32_t value;
  };
  static constexpr Known kKnown[] = {{"GET", 1},   {"POST", 2},   {"DELETE", 4},    {"HEAD", 8},   {"OPTIONS", 16},
                                     {"PUT", 32},  {"PATCH", 64}, {"CONNECT", 128}, {"TRACE", 256}};
  for (const auto& k : kKnown)
    if (k.name.size() == name.size() && ::strncasecmp(k.name.data(), name.data(), name.size()) == 0) return k.value;
  return 0;
}

uint32_t HttpMethod::Value() const { return MethodValue(name_); }

uint32_t HttpMethods::Value() const {
  if (list_.empty()) return ~uint32_t{0};
  uint32_t v = 0;
  for (const auto& m : list_) {
    const uint32_t bit = m.Value();
    if (bit == 0) return 0;
    v |= bit;
  }
  return v;
}

std::string HttpMethods::String() const {
  std::string out;
  for (size_t i = 0; i < list_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += list_[i].Name();
  }
  return out;
}

}  // namespace ruta

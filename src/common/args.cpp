/*
 * Looks the name up in Given; a missing name and a false flag both answer false.
 */
#include "common/args.h"

namespace common {

bool Given(const ruta::Result& args, const std::string& name) {
  auto it = args.Given.find(name);
  return it != args.Given.end() && it->second;
}

}  // namespace common

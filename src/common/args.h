// Questions about the parsed arguments of a request that several endpoints ask.
#pragma once

#include <string>

#include "ruta/parser.h"

namespace common {

// Whether the request carried the named argument at all (with any value, even an empty one).
// Names the endpoint's table does not declare are never given.
bool Given(const ruta::Result& args, const std::string& name);

}  // namespace common

// Small statement helpers of the device endpoints.
#pragma once

#include <cstdint>
#include <string_view>

#include "sqlet/operator.h"

namespace devices {

// The first column of the first row as an integer (0 when null or absent). Raises on a
// database error.
int64_t QueryCount(sqlet::Operator& op, std::string_view query, const sqlet::Args& args = {});

}  // namespace devices

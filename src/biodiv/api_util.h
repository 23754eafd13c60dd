// Helpers the biodiversity endpoints share: time arguments, the list reply, numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "ruta/parser.h"

namespace biodiv {

// Unix seconds of a local "YYYY-MM-DD HH:MM:SS" (or "YYYY-MM-DD", midnight) argument; none
// when the argument is absent or empty. Raises HttpReply 400 naming the argument when it
// does not read.
std::optional<int64_t> TimeArg(const ruta::Result& a, const std::string& name);

// Local "YYYY-MM-DD HH:MM:SS" of Unix seconds.
std::string LocalText(int64_t unix_sec);

// A whole decimal number (optional sign); none otherwise.
std::optional<int64_t> ParseInt(const std::string& s);

// The id of a numeric argument; raises HttpReply 400 "<name> 参数错误" when absent or not a
// positive whole number.
int64_t IdArg(const ruta::Result& a, const std::string& name);

// The JSON value of a nullable numeric column: null, or the number.
boost::json::value NullableNumber(const std::string& text, bool null);
// The same, always a double (coordinates, heights).
boost::json::value NullableDouble(const std::string& text, bool null);

}  // namespace biodiv

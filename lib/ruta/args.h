// Gathering a request's arguments and converting argument texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace ruta {

// The in-memory budget for multipart bodies; larger file parts spill to temporary files.
inline constexpr int64_t kMultipartMemory = 10 << 20;

// Collects the arguments of a request into *args, each later source replacing the whole list
// of a name set by an earlier one: cookies; then, for POST, PUT and PATCH, the body by its
// media type (JSON object, url-encoded or multipart form; octet-stream and no Content-Type
// give none); then the query string. Returns the failure's text ("invalid content-type
// 'text/plain'", a JSON decoder or form parser error) when the body cannot be read; *args
// then holds the cookies only.
std::optional<std::string> GatherArgs(const http::Request& r, http::Values* args);

// A signed 64-bit integer: optional sign, then "0x"/"0X" and hex digits, or a leading "0"
// and octal digits ("010" is 8, "08" fails), or decimal digits. nullopt when the text does
// not parse or is out of range.
std::optional<int64_t> ParseInteger(std::string_view text);
// A double as Go's strconv.ParseFloat reads one: decimal with optional exponent, hex with a
// "p" exponent, inf/infinity/nan in any case; values beyond the double range fail, values
// below it become 0.
std::optional<double> ParseFloat(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
std::optional<bool> ParseBool(std::string_view text);

}  // namespace ruta

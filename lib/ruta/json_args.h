// Arguments from a JSON request body: one object whose members become name -> one text.
// Decoding follows Go's json.Decoder into a map[string]interface{} so that clients get the
// same error texts ("unexpected EOF", "invalid character 'x' looking for beginning of
// value", "json: cannot unmarshal array into Go value of type map[string]interface {}").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace ruta {

// Decodes the first JSON value of body, which must be an object (or null); anything after it
// is ignored, and an empty or all-blank body counts as an empty object. Each member is stored
// in *args as a one-element list (replacing any earlier list of that name): strings as they
// are, other values as Go's %v writes them: numbers as float64 (123456, 1e+06, 0.5),
// true/false, null as <nil>, arrays as [a b], objects as map[k:v ...] sorted by key. Returns the decoder's error text on failure, when
// *args is left unchanged.
std::optional<std::string> DecodeJsonArgs(std::string_view body, http::Values* args);

}  // namespace ruta

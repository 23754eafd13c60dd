// Text forms of numbers used by the device lists and the exports: Go's decoding and printing
// rules where the replies and files depend on them. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace common {

// The shortest decimal text that reads back to x, never in exponent form: 0, 120.5,
// 30.123456, 0.0000001, 1000000000000000000000. NaN is "NaN", infinities "+Inf" and "-Inf".
std::string PlainDecimal(double x);

// A text read as a floating-point number: an optional sign, digits with an optional fraction
// and exponent, or the inf/nan words; nullopt for anything else (blanks included) and for
// values out of range.
std::optional<double> ReadDecimal(std::string_view text);

// A text read as a decimal integer: an optional sign and digits only, within int64; nullopt
// for anything else ("5.0", " 5", "").
std::optional<int64_t> ReadInt(std::string_view text);

// A JSON value as Go's %v prints a decoded value: numbers as float64 (85, 85.5, 1e+21), texts
// as they are, true/false, null as <nil>, arrays as [a b], objects as map[k:v ...] by key.
std::string GoV(const boost::json::value& v);

}  // namespace common

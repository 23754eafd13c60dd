// The one JSON writer of the service. Output matches what Go's encoding/json writes, so that
// clients see the same bytes whatever produced a reply or a stored JSON text:
//  - object members in insertion order (build map-like objects with SortedObject, records in
//    their declared member order);
//  - strings with \" \\ \n \r \t, other control characters as \u00XX, invalid UTF-8 replaced
//    by \ufffd, U+2028/U+2029 escaped, and optionally < > & as \u003c \u003e \u0026;
//  - integers exact; doubles with the shortest digits that read back to the same value, in
//    plain decimal unless |x| < 1e-6 or |x| >= 1e21 (then 1e-7, 1.5e+21 ...);
//  - NaN and infinities are not JSON: writing one throws kelog::Error.
// Thread-safe: the functions keep no state.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace ruta {

struct JsonStyle {
  int indent = 0;             // blanks per nesting level; 0 writes compact JSON
  bool escape_html = false;   // < > & as \u003c \u003e \u0026
  bool trailing_newline = false;
};

// Compact, no HTML escaping, no newline: the form for JSON stored in files or columns.
inline constexpr JsonStyle kCompactJson{};
// The form of every API reply body.
inline constexpr JsonStyle kReplyJson{4, true, true};

// Throws kelog::Error ("json: unsupported value: NaN", "+Inf", "-Inf") for non-finite doubles.
[[nodiscard]] std::string WriteJson(const boost::json::value& v, JsonStyle style = kCompactJson);
// The same for an object or array, without first copying it into a value.
[[nodiscard]] std::string WriteJson(const boost::json::object& v, JsonStyle style = kCompactJson);
[[nodiscard]] std::string WriteJson(const boost::json::array& v, JsonStyle style = kCompactJson);
// Appends to out; on a throw, out holds a partial text.
void AppendJson(std::string& out, const boost::json::value& v, JsonStyle style = kCompactJson);

// The text of a double as the writer lays it out (no quotes), e.g. 0.1, 1e-7, 1e+21, -0.
// Throws kelog::Error for NaN and infinities.
[[nodiscard]] std::string FormatJsonNumber(double x);

// An object whose members come in ascending byte order of their keys, as a map is written.
[[nodiscard]] boost::json::object SortedObject(std::map<std::string, boost::json::value> members);
// Reorders an object's members into ascending byte order of their keys.
void SortMembers(boost::json::object& obj);

}  // namespace ruta

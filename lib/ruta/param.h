// One parameter definition of an endpoint, and the checks shared by the endpoints.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "ruta/methods.h"

namespace ruta {

// A byte string (the "blob" type), kept apart from text so that both can sit in one variant.
struct Bytes {
  std::string data;
  auto operator<=>(const Bytes&) const = default;
};

// A parameter's default as written in a table. The alternatives mirror the kinds a default
// may be given in (int and int64 for "int", float and double for "float"), so that a
// mismatch can be reported with the kind that was given. std::monostate means no default.
using DefaultValue = std::variant<std::monostate, int, int64_t, float, double, bool, Bytes, std::string>;

// One converted argument value: int64 for "int", double for "float", bool, Bytes for
// "blob", string for "string".
using Converted = std::variant<int64_t, double, bool, Bytes, std::string>;

// A check on one converted value, returning an error text or none. Called with no value it
// returns the text of its rule (shown by help), e.g. "1~100之间的整数".
using Validator = std::function<std::optional<std::string>(const std::optional<Converted>&)>;

// One entry of an endpoint's parameter table. The member names are the table's column names;
// every member has an initializer, so tables can name only what they set:
//   {.Name = "page", .Type = "int", .Default = 1, .Check = ruta::PageCheck(), .Memo = "返回的页码"}
struct Param {
  std::string Name{};       // empty: not an argument; Memo is the endpoint's purpose text
  std::string Type{};       // "int", "float", "bool", "blob", "string" (any case); empty: "string"
  DefaultValue Default{};   // used when the argument is absent or empty
  bool Required = false;    // the argument must be present
  Validator Check{};        // optional; runs on "int", "float" and "string" values
  unsigned Position = 0;    // 0: named; 1 and up: the path segment after the route, in order
  std::string Methods{};    // comma-separated method names it applies to; empty: all
  std::string Memo{};       // description shown by help
  HttpMethods verbs{};      // parsed Methods, filled by Parser::Init
};

// The table entry that gives an endpoint its purpose text.
Param PurposeEntry(std::string memo);
// The `help` argument every endpoint but the resource endpoint declares: bool, default false.
Param HelpParam();

// Builders for the usual table entry: a named argument of `type` with its help text,
// limited to `methods` ("POST", "GET,POST"; empty: all). The modifiers return a copy of
// the entry with one more column set, so a table reads as one expression per entry:
//   ruta::Required(ruta::TextArg("ip", "ip地址", "POST"))
Param Arg(std::string name, std::string type, std::string memo, std::string methods = {});
// Arg of type "string".
Param TextArg(std::string name, std::string memo, std::string methods = {});
// `p` marked required.
Param Required(Param p);
// `p` with its default set to `value`.
Param WithDefault(Param p, DefaultValue value);

// Integers greater than 0; rule "最小为1的整数".
Validator PageCheck();
// Integers from 1 to 100; rule "1~100之间的整数".
Validator LimitCheck();

// Go's name of the type of a default (%T): int, int64, float32, float64, bool, []uint8,
// string, and <nil> for no default.
std::string GoTypeName(const DefaultValue& v);
// %v of a converted value: decimal integers, Go's shortest float form, true/false, text.
std::string FormatV(const Converted& v);

}  // namespace ruta

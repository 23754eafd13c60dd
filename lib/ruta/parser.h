// The framework part of every endpoint: a route with a table of parameter definitions,
// checked once by Init, and the parsing of each request against that table.
//
// An endpoint type derives from Parser and supplies its own ServeHTTP:
//
//   struct apiLogin : ruta::Parser {
//     void ServeHTTP(http::Response& w, http::Request& r);
//   };
//   if (auto err = login.Init("/api/login", {ruta::PurposeEntry("获取访问令牌"), ...})) throw ...;
//   ruta::Register(login);
//
// Thread-safety: Init runs once before serving; afterwards the parser is only read, and any
// number of requests may Parse concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/message.h"
#include "ruta/param.h"

namespace ruta {

class Parser;

// The converted values of one argument: int64 for "int", double for "float", bool for
// "bool", Bytes for "blob", string for "string".
using ValueList = std::variant<std::vector<int64_t>, std::vector<double>, std::vector<bool>, std::vector<Bytes>,
                               std::vector<std::string>>;

// Go's name of the type of a value list (%T): []int64, []float64, []bool, [][]uint8, []string.
std::string GoTypeName(const ValueList& list);

// The outcome of parsing one request. Parse never fails as a whole: every problem with an
// argument is a text in Errors, in the order found.
struct Result {
  const Parser* parser = nullptr;      // the parser it came from
  std::vector<std::string> Segments;   // path segments after the route
  std::vector<std::string> Errors;
  std::map<std::string, bool> Given;   // whether the request carried a named argument at all
  std::map<std::string, ValueList> Values;

  // The stored list of that name: empty when nothing is stored. Asking for the wrong kind
  // is a programming error and throws kelog::Error
  // ("parameter 'page' is []int64, not string", "... not integer", "... not bool").
  const std::vector<std::string>& Strings(const std::string& name) const;
  const std::vector<int64_t>& Integers(const std::string& name) const;
  const std::vector<bool>& Bools(const std::string& name) const;

  // The first stored value, or fallback when none is stored; same kind checks as above.
  std::string FirstString(const std::string& name, std::string fallback = "") const;
  int64_t FirstInteger(const std::string& name, int64_t fallback = 0) const;
  bool FirstBool(const std::string& name, bool fallback = false) const;
};

class Parser {
 public:
  // Checks the table and fills the parser; returns the first problem's text, when the parser
  // stays unready and unchanged ("arg name 'x' duplicated", "invalid HTTP method "GIT"
  // (arg:x)", "default value of 'x' must be int or int64 (given: float64)", "invalid param
  // type 'x'", "same position ('a', 'b')").
  [[nodiscard]] std::optional<std::string> Init(std::string_view route, std::vector<Param> table);

  [[nodiscard]] Result Parse(const http::Request& r) const;

  // What registration needs of an endpoint.
  const std::string& Purpose() const { return help_; }
  bool Ready() const { return init_; }
  // The route and the route followed by "/" (the subtree below it); just "/" for the root.
  std::vector<std::string> Routes() const;
  // A bare parser has no work to do: 501 "not implemented". Endpoints hide this with their own.
  void ServeHTTP(http::Response& w, http::Request& r);

  // The route without a trailing "/".
  const std::string& Path() const { return path_; }
  // Named parameters by name in byte order; positional ones by Position. Types and defaults
  // are normalised: lower-case type, int64 for "int", double for "float".
  const std::vector<Param>& Named() const { return qdef_; }
  const std::vector<Param>& Positional() const { return pdef_; }

 private:
  bool init_ = false;
  std::vector<Param> qdef_;
  std::vector<Param> pdef_;
  std::string help_;  // purpose text
  std::string path_;
};

}  // namespace ruta

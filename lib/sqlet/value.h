// Values that travel between the service and SQL: statement arguments and column values.
// A Value is cheap to build from the usual C++ types, so call sites read
//   pool.Exec("UPDATE t SET a=? WHERE b=? AND c=?", {42, "abc", nullptr});
// Rows read from the database hold only text or null (see Record).
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sys/clock.h"

namespace sqlet {

// Binary data. Interpolated as a hex literal X'..', so it never passes through the
// connection's character set.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, int64_t, uint64_t, double, bool, std::string, Bytes, sys::TimePoint>;

  // Kinds in the order of Storage's alternatives.
  enum class Kind { kNull, kInt, kUint, kDouble, kBool, kText, kBytes, kTime };

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  // Character types are left out on purpose: a lone char is far more likely a mistake
  // than a number.
  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, signed char>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, unsigned char> &&
             !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(sys::TimePoint t) : v_(t) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  // The text, or nullptr when the value is not text.
  const std::string* Text() const { return std::get_if<std::string>(&v_); }
  const Storage& storage() const { return v_; }

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

using Args = std::vector<Value>;

// "null", "int64", "uint64", "double", "bool", "text", "bytes", "time": for messages.
const char* KindName(Value::Kind k);

}  // namespace sqlet

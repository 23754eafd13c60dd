// HTTP method names as bit sets, so that a parameter can apply to some methods only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruta {

// A method name with a bit value: GET 1, POST 2, DELETE 4, HEAD 8, OPTIONS 16, PUT 32,
// PATCH 64, CONNECT 128, TRACE 256. Names compare case-insensitively; any other name has
// the value 0.
class HttpMethod {
 public:
  explicit HttpMethod(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  uint32_t Value() const;

 private:
  std::string name_;  // as written
};

// The bit value of a method name, 0 when it is not a known method.
uint32_t MethodValue(std::string_view name);

// A list of method names. Its value is the OR of its members' values, every bit set for an
// empty list, and 0 as soon as one member is unknown. A list contains a method when the two
// values share a bit: an empty list contains every known method, and no list contains an
// unknown one.
class HttpMethods {
 public:
  HttpMethods() = default;
  explicit HttpMethods(std::vector<HttpMethod> list) : list_(std::move(list)) {}

  uint32_t Value() const;
  bool Contains(std::string_view method) const { return (Value() & MethodValue(method)) != 0; }
  bool Empty() const { return list_.empty(); }
  const std::vector<HttpMethod>& List() const { return list_; }
  // The names, as written, joined by ",".
  std::string String() const;

 private:
  std::vector<HttpMethod> list_;
};

}  // namespace ruta

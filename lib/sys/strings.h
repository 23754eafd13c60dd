// Small text helpers shared by the libraries and the service.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sys {

// The pieces of s between each sep, as Go's strings.Split with a one-byte separator: n
// separators give n + 1 pieces, empty ones included, so "" gives {""} and "a," gives {"a", ""}.
std::vector<std::string> Split(std::string_view s, char sep);

}  // namespace sys

/*
 * Each pass emits the text before the next separator; the piece after the last separator ends the
 * loop.
 */
#include "sys/strings.h"

namespace sys {

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    const size_t k = s.find(sep);
    out.emplace_back(s.substr(0, k));
    if (k == std::string_view::npos) return out;
    s.remove_prefix(k + 1);
  }
}

}  // namespace sys

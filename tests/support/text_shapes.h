// Shape checks of generated names for tests (plain code: std::regex draws false
// -Wmaybe-uninitialized warnings from GCC 12 in the sanitizer build).
#pragma once

#include <string>
#include <string_view>

namespace text_shapes {

// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx in lower-case hex.
inline bool IsUuidV4(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f');
    if (dash ? s[i] != '-' : !hex) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// head, one or more decimal digits, tail: "红外相机数据<digits>.zip" for the device exports.
inline bool IsNumberedName(std::string_view s, std::string_view head, std::string_view tail) {
  if (s.size() <= head.size() + tail.size() || s.substr(0, head.size()) != head ||
      s.substr(s.size() - tail.size()) != tail) {
    return false;
  }
  for (size_t i = head.size(); i < s.size() - tail.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// A signed resource link split into its parts: "<base>?exp=<digits>&sig=<64 lower-case hex>".
// ok is false when the link has any other shape.
struct SignedLink {
  bool ok = false;
  std::string base, exp, sig;
};
inline SignedLink SplitSignedLink(std::string_view link) {
  SignedLink out;
  size_t q = link.find("?exp=");
  if (q == std::string_view::npos) return out;
  size_t amp = link.find("&sig=", q);
  if (amp == std::string_view::npos) return out;
  out.base = std::string(link.substr(0, q));
  out.exp = std::string(link.substr(q + 5, amp - q - 5));
  out.sig = std::string(link.substr(amp + 5));
  if (out.exp.empty() || out.sig.size() != 64) return out;
  for (char c : out.exp) {
    if (c < '0' || c > '9') return out;
  }
  for (char c : out.sig) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return out;
  }
  out.ok = true;
  return out;
}

}  // namespace text_shapes

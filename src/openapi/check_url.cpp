#include "openapi/check_url.h"

#include <cstdint>
#include <optional>

#include "http/client.h"

namespace openapi {

namespace {

// One client per rule for every probe: it is thread-safe, and probes gain nothing from
// separate ones.
http::Client& ProbeClient(const http::OutboundRule& rule) {
  static http::Client strict(http::Client::PartnerOptions(http::OutboundRule{false}));
  static http::Client open(http::Client::PartnerOptions(http::OutboundRule{true}));
  return rule.allow_private ? open : strict;
}

bool IsSpace(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point of a well-formed UTF-8 sequence of n bytes at p, or nullopt.
std::optional<uint32_t> Decode(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  for (size_t i = 1; i < n; ++i)
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
  if (n == 1) return b(0) < 0x80 ? std::optional<uint32_t>(b(0)) : std::nullopt;
  if (n == 2 && (b(0) & 0xE0) == 0xC0) return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  if (n == 3 && (b(0) & 0xF0) == 0xE0) return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  return std::nullopt;
}

// Length of a space sequence starting at pos, or 0. Every space is at most 3 bytes long.
size_t SpaceAt(std::string_view s, size_t pos) {
  for (size_t n = 1; n <= 3; ++n) {
    std::optional<uint32_t> c = Decode(s, pos, n);
    if (c) return IsSpace(*c) ? n : 0;
  }
  return 0;
}

// Length of a space sequence ending just before end, or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    std::optional<uint32_t> c = Decode(s, end - n, n);
    if (c) return IsSpace(*c) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string TrimSpace(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    size_t n = SpaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    size_t n = SpaceBefore(text, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return std::string(text.substr(begin, end - begin));
}

UrlCheck checkUrl(const std::string& text, std::chrono::milliseconds timeout, const http::OutboundRule& rule) {
  UrlCheck r;
  r.url = text.starts_with("http://") || text.starts_with("https://") ? text : "http://" + text;
  try {
    r.ok = ProbeClient(rule).Get(r.url, timeout).status == 200;
  } catch (const http::AddressRefused& e) {
    r.ok = false;
    const std::string what = e.what();
    const size_t at = what.rfind("address refused, ");
    r.refused = at == std::string::npos ? what : what.substr(at + 17);
  } catch (const std::exception&) {
    r.ok = false;  // refused, unresolved, timed out, not a URL: all the same to the caller
  }
  return r;
}

}  // namespace openapi

#include "http/outbound.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <boost/url/parse.hpp>

namespace http {

namespace {

AddressClass ClassifyV4(uint32_t a) {  // host byte order
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  if (in(0x00000000, 8)) return AddressClass::kUnspecified;
  if (in(0x7F000000, 8)) return AddressClass::kLoopback;
  if (in(0xA9FE0000, 16)) return AddressClass::kLinkLocal;
  if (in(0xE0000000, 4) || a == 0xFFFFFFFF) return AddressClass::kMulticast;
  if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10))
    return AddressClass::kPrivate;
  return AddressClass::kPublic;
}

AddressClass ClassifyV6(const std::array<uint8_t, 16>& b) {
  auto zero = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  auto v4 = [&] {
    return ClassifyV4(uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | uint32_t{b[15]});
  };
  if (zero(0, 16)) return AddressClass::kUnspecified;
  if (zero(0, 15) && b[15] == 1) return AddressClass::kLoopback;
  // Bytes 10 and 11 are 0xFF in the mapped form, so the zero(0, 12) test below would not catch it.
  if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return v4();  // IPv4-mapped
  if (zero(0, 12)) return v4();                                    // IPv4-compatible (deprecated)
  static constexpr uint8_t kNat64[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b.data(), kNat64, 12) == 0) return v4();  // 64:ff9b::/96 translates to IPv4
  if (b[0] == 0xFF) return AddressClass::kMulticast;
  // fe80::/10: the top two bits of the second byte are 10; fec0::/10 below has 11.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressClass::kLinkLocal;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return AddressClass::kPrivate;  // site-local
  // fc00::/7 covers first bytes fc and fd.
  if ((b[0] & 0xFE) == 0xFC) return AddressClass::kPrivate;                  // unique local
  return AddressClass::kPublic;
}

}  // namespace

const char* AddressClassName(AddressClass c) {
  switch (c) {
    case AddressClass::kPublic: return "public";
    case AddressClass::kLoopback: return "loopback";
    case AddressClass::kPrivate: return "private";
    case AddressClass::kLinkLocal: return "link-local";
    case AddressClass::kUnspecified: return "unspecified";
    case AddressClass::kMulticast: return "multicast";
  }
  return "?";
}

AddressClass ClassifyAddress(const sockaddr* address) {
  // A null pointer or a family other than AF_INET and AF_INET6 falls through to kUnspecified,
  // which RefusalReason always refuses.
  if (address && address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return ClassifyV4(ntohl(in->sin_addr.s_addr));
  }
  if (address && address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), in6->sin6_addr.s6_addr, 16);
    return ClassifyV6(b);
  }
  return AddressClass::kUnspecified;
}

std::optional<AddressClass> ClassifyAddress(std::string_view text) {
  // Copied so that inet_pton gets a NUL-terminated string.
  const std::string s(text);
  sockaddr_in in{};
  // Tried as IPv4 first; "127.1" fits neither family and gives nullopt.
  if (::inet_pton(AF_INET, s.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    return ClassifyAddress(reinterpret_cast<const sockaddr*>(&in));
  }
  sockaddr_in6 in6{};
  if (::inet_pton(AF_INET6, s.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    return ClassifyAddress(reinterpret_cast<const sockaddr*>(&in6));
  }
  return std::nullopt;
}

std::string RefusalReason(AddressClass c, const OutboundRule& rule) {
  switch (c) {
    case AddressClass::kPublic:
      return "";
    case AddressClass::kLoopback:
    case AddressClass::kPrivate:
      if (rule.allow_private) return "";
      return std::string(AddressClassName(c)) + " address (allowed only with outbound.allow_private)";
    case AddressClass::kLinkLocal:
    case AddressClass::kUnspecified:
    case AddressClass::kMulticast:
      return std::string(AddressClassName(c)) + " address (never allowed)";
  }
  return "unknown address class";
}

std::string AddressText(const sockaddr* address) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (address && address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return buf;
  } else if (address && address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return buf;
  }
  return "?";
}

std::vector<std::string> RefusedTargets(const std::string& url, const OutboundRule& rule) {
  std::vector<std::string> out;
  if (url.empty()) return out;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return out;
  std::string host(parsed->encoded_host_address());
  // encoded_host_address keeps the brackets of an IPv6 literal ("[fe80::1]"); getaddrinfo needs
  // the bare "fe80::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // No service is given, so only the host is resolved; on failure there is no list to free.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    std::string why = RefusalReason(ClassifyAddress(p->ai_addr), rule);
    std::string line = AddressText(p->ai_addr) + ": " + why;
    // A line is kept only when refused, and only once, even if the resolver lists the same address
    // in several entries.
    if (!why.empty() && std::find(out.begin(), out.end(), line) == out.end()) out.push_back(line);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace http

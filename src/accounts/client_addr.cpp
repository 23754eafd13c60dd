/*
 * Turns address text into one canonical form and picks a request's client address. PeerHost strips
 * the port and CanonicalAddr normalises anything that parses as IPv4 or IPv6. ClientAddr checks
 * canonical forms against its trusted list to decide how far into X-Forwarded-For to believe, and
 * CountingKey groups IPv6 clients by /64.
 */
#include "accounts/client_addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace accounts {

std::string CanonicalAddr(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Brackets come off after trimming, so " [::1] " gives "::1"; text over 64 characters is refused
  // before parsing.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return "";
  const std::string s(text);
  char out[INET6_ADDRSTRLEN];
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, out, sizeof out) ? out : "";
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return "";
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kMapped, 12) == 0) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    return inet_ntop(AF_INET, &v4, out, sizeof out) ? out : "";
  }
  return inet_ntop(AF_INET6, &v6, out, sizeof out) ? out : "";
}

std::string PeerHost(std::string_view remote_addr) {
  if (!remote_addr.empty() && remote_addr.front() == '[') {
    const size_t close = remote_addr.find(']');
    // With no closing bracket, everything after "[" is returned.
    return std::string(remote_addr.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  const size_t colon = remote_addr.rfind(':');
  // More than one colon without brackets: a bare IPv6 address.
  if (colon == std::string_view::npos || remote_addr.find(':') != colon) return std::string(remote_addr);
  return std::string(remote_addr.substr(0, colon));
}

std::string CountingKey(const std::string& canonical) {
  if (canonical.find(':') == std::string::npos) return canonical;
  in6_addr v6;
  if (inet_pton(AF_INET6, canonical.c_str(), &v6) != 1) return canonical;
  // Zeroes the low 8 bytes: 2001:db8:1:2:aaaa:bbbb:cccc:dddd becomes 2001:db8:1:2::/64.
  std::memset(v6.s6_addr + 8, 0, 8);
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &v6, out, sizeof out)) return canonical;
  return std::string(out) + "/64";
}

ClientAddr::ClientAddr(std::vector<std::string> trusted) {
  for (const std::string& t : trusted) {
    std::string c = CanonicalAddr(t);
    // Entries that are not addresses are dropped without an error.
    if (!c.empty()) trusted_.push_back(std::move(c));
  }
}

bool ClientAddr::Trusted(const std::string& canonical) const {
  return std::find(trusted_.begin(), trusted_.end(), canonical) != trusted_.end();
}

std::string ClientAddr::Client(const http::Request& r) const {
  std::string addr = CanonicalAddr(PeerHost(r.remote_addr));
  // A peer that does not parse is returned as PeerHost gave it and is never treated as trusted.
  if (addr.empty()) return PeerHost(r.remote_addr);
  if (Trusted(addr)) {
    // The hops, nearest last: every X-Forwarded-For field joined in arrival order.
    std::vector<std::string> hops;
    for (const std::string& field : r.header.GetAll("X-Forwarded-For")) {
      size_t start = 0;
      // The <= also yields the piece after a trailing comma: an empty string, which stops the walk
      // below.
      while (start <= field.size()) {
        size_t comma = field.find(',', start);
        if (comma == std::string::npos) comma = field.size();
        hops.push_back(field.substr(start, comma - start));
        start = comma + 1;
      }
    }
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
      std::string hop = CanonicalAddr(*it);
      if (hop.empty()) break;  // a hop that is no address: believe nothing further out
      addr = hop;
      if (!Trusted(hop)) break;
    }
  }
  return addr;
}

}  // namespace accounts

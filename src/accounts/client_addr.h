// The client address a login is counted under: the peer's, or, when the peer is a trusted
// reverse proxy, the last hop of X-Forwarded-For that is not itself trusted. IPv6 addresses
// count by their /64 (one subscriber's whole network).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace accounts {

// The counting key of a canonical address: itself for IPv4, its /64 for IPv6.
std::string CountingKey(const std::string& canonical);

class ClientAddr {
 public:
  // trusted: addresses (IPv4 or IPv6 text) of the proxies whose X-Forwarded-For is believed.
  explicit ClientAddr(std::vector<std::string> trusted);

  // The client's address: "192.0.2.7", "2001:db8:1:2:3:4:5:6".
  std::string Client(const http::Request& r) const;
  // The counting key of the request's client: "192.0.2.7", "2001:db8:1:2::/64".
  std::string Of(const http::Request& r) const { return CountingKey(Client(r)); }

 private:
  bool Trusted(const std::string& canonical) const;
  std::vector<std::string> trusted_;  // canonical forms
};

// The canonical text of an address ("::1", "192.0.2.7"), or "" when it is none. Brackets
// around IPv6 are taken off; an IPv4-mapped IPv6 address is its IPv4 address.
std::string CanonicalAddr(std::string_view text);
// The host part of "ip:port" or "[ipv6]:port".
std::string PeerHost(std::string_view remote_addr);
}  // namespace accounts

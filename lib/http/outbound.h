// The address rule for requests this service makes to partners (probes of the settings
// pages, the open-API forwarder, webhooks): which peer addresses a connection may go to.
// The check is made on the address a connection is about to be opened to, after name
// resolution (http::Client applies it at socket-open time), so a name that resolves to a
// refused address is refused without a second lookup and without a connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace http {

enum class AddressClass {
  kPublic,       // everything else
  kLoopback,     // 127.0.0.0/8, ::1
  kPrivate,      // 10/8, 172.16/12, 192.168/16, 100.64/10 (shared), fc00::/7, fec0::/10
  kLinkLocal,    // 169.254.0.0/16, fe80::/10 (cloud metadata services live here)
  kUnspecified,  // 0.0.0.0/8, ::
  kMulticast,    // 224.0.0.0/4, 255.255.255.255, ff00::/8
};

// A short name of the class ("loopback", "link-local" ...).
const char* AddressClassName(AddressClass c);

struct OutboundRule {
  // Loopback and private addresses allowed (a closed network, the demo, tests). Link-local,
  // unspecified and multicast addresses are refused whatever this says.
  bool allow_private = false;
};

// The class of an IPv4 or IPv6 socket address. IPv6 forms that carry an IPv4 address
// (::ffff:a.b.c.d, ::a.b.c.d, 64:ff9b::a.b.c.d) take the class of the IPv4 address. Any
// other family is kUnspecified.
AddressClass ClassifyAddress(const sockaddr* address);
// The class of an address literal ("10.0.0.1", "fe80::1"); nullopt when text is not one.
std::optional<AddressClass> ClassifyAddress(std::string_view text);

// Why rule refuses an address of class c ("link-local address"), or "" when it allows it.
std::string RefusalReason(AddressClass c, const OutboundRule& rule);

// The text of a socket address ("127.0.0.1", "::1"); "?" for another family.
std::string AddressText(const sockaddr* address);

// For the start-up log: resolves the host of url (an http(s) URL) and returns one line per
// resolved address the rule refuses ("127.0.0.1: loopback address ..."). An empty URL, one
// that does not parse or a name that does not resolve gives no line (it fails at use).
std::vector<std::string> RefusedTargets(const std::string& url, const OutboundRule& rule);

}  // namespace http

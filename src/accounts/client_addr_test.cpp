/*
 * Tests ClientAddr with a fixed trusted set of IPv4 loopback, IPv6 loopback and one proxy address,
 * checking both the chosen client and its counting key, plus the canonical and peer-host helpers.
 */
#include "accounts/client_addr.h"

#include <gtest/gtest.h>

namespace {

using accounts::ClientAddr;

// Adds each string as its own X-Forwarded-For field, so one entry with commas tests splitting and
// several entries test joining in order.
http::Request From(const std::string& peer, const std::vector<std::string>& forwarded = {}) {
  http::Request r;
  r.remote_addr = peer;
  for (const std::string& f : forwarded) r.header.Add("X-Forwarded-For", f);
  return r;
}

TEST(ClientAddr, PeerOrLastUntrustedHop) {
  const ClientAddr clients({"127.0.0.1", "::1", "192.0.2.1"});
  struct Case {
    const char* what;
    http::Request r;
    std::string client;
    std::string key;
  };
  // In the "bogus" case the walk stops before any hop is taken, so the peer itself remains the
  // client.
  const Case cases[] = {
      {"untrusted peer: its own address, whatever it forwards", From("198.51.100.7:5000", {"203.0.113.9"}),
       "198.51.100.7", "198.51.100.7"},
      {"trusted peer without the header", From("127.0.0.1:5000"), "127.0.0.1", "127.0.0.1"},
      {"trusted peer: the forwarded client", From("127.0.0.1:5000", {"203.0.113.9"}), "203.0.113.9", "203.0.113.9"},
      {"the last untrusted hop, not a spoofed first one", From("127.0.0.1:5000", {"10.9.9.9, 203.0.113.9"}),
       "203.0.113.9", "203.0.113.9"},
      {"trusted hops are skipped", From("[::1]:5000", {"203.0.113.9, 192.0.2.1"}), "203.0.113.9", "203.0.113.9"},
      {"several header fields in order", From("127.0.0.1:1", {"10.0.0.1", "203.0.113.9 , 192.0.2.1"}),
       "203.0.113.9", "203.0.113.9"},
      {"a hop that is no address stops the walk", From("127.0.0.1:1", {"203.0.113.9, bogus"}), "127.0.0.1",
       "127.0.0.1"},
      {"IPv6 counts by its /64", From("[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:443"), "2001:db8:1:2:aaaa:bbbb:cccc:dddd",
       "2001:db8:1:2::/64"},
      {"forwarded IPv6 in brackets", From("127.0.0.1:1", {"[2001:db8:1:2::5]"}), "2001:db8:1:2::5",
       "2001:db8:1:2::/64"},
      {"IPv4-mapped IPv6 is the IPv4 address", From("[::ffff:198.51.100.7]:80"), "198.51.100.7", "198.51.100.7"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, since all cases share these two checks.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clients.Client(c.r), c.client);
    EXPECT_EQ(clients.Of(c.r), c.key);
  }
}

TEST(ClientAddr, NoTrustedProxies) {
  const ClientAddr clients({});
  // With no trusted proxies the header is ignored, even when the peer is loopback.
  EXPECT_EQ(clients.Client(From("127.0.0.1:5000", {"203.0.113.9"})), "127.0.0.1");
}

TEST(ClientAddr, Canonical) {
  EXPECT_EQ(accounts::CanonicalAddr(" 2001:DB8::1 "), "2001:db8::1");
  EXPECT_EQ(accounts::CanonicalAddr("[::1]"), "::1");
  // Rejects empty text, a short dotted quad, a host name, an address with a port and a bad hex
  // digit.
  for (const char* bad : {"", "1.2.3", "example.org", "1.2.3.4:80", "::g"}) {
    EXPECT_EQ(accounts::CanonicalAddr(bad), "") << bad;
  }
  EXPECT_EQ(accounts::PeerHost("127.0.0.1:80"), "127.0.0.1");
  EXPECT_EQ(accounts::PeerHost("[::1]:80"), "::1");
}

}  // namespace

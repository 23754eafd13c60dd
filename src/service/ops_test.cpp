// Who counts as a local client of the operators' endpoints.
#include "service/ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/message.h"

namespace service {
namespace {

// Each case sets a peer address and at most one relay header; a relay header makes even a loopback
// peer non-local.
TEST(Ops, DirectLoopbackByPeerAddressAndRelayHeaders) {
  struct Case {
    std::string remote, header;
    bool want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:5000", "", true},
      {"127.9.8.7:1", "", true},
      {"[::1]:5000", "", true},
      {"10.0.0.5:5000", "", false},
      {"192.168.1.2:80", "", false},
      {"[fe80::1]:80", "", false},
      {"[2001:db8::1]:443", "", false},
      {"", "", false},
      {"localhost:80", "", false},  // never a name: the server gives addresses
      {"127.0.0.1:5000", "X-Forwarded-For: 127.0.0.1", false},
      {"127.0.0.1:5000", "Forwarded: for=127.0.0.1", false},
      {"[::1]:5000", "X-Forwarded-For: 203.0.113.9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote + " " + c.header);
    http::Request r;
    r.remote_addr = c.remote;
    if (!c.header.empty()) {
      // Splits "Name: value" at the first colon and skips both the colon and the blank after it.
      const size_t colon = c.header.find(':');
      r.header.Add(c.header.substr(0, colon), c.header.substr(colon + 2));
    }
    EXPECT_EQ(DirectLoopback(r), c.want);
  }
}

}  // namespace
}  // namespace service

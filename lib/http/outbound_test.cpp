// The outbound address rule, tested on literal addresses only: nothing here connects.
#include "http/outbound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

using C = AddressClass;

TEST(OutboundRule, ClassifiesAddressLiteralsAtTheEdgesOfEachRange) {
  struct Case {
    const char* address;
    AddressClass want;
  };
  const std::vector<Case> cases = {
      // IPv4: each range at its first and last address, and the neighbours outside it.
      {"0.0.0.0", C::kUnspecified},
      {"0.255.255.255", C::kUnspecified},
      {"1.0.0.0", C::kPublic},
      {"9.255.255.255", C::kPublic},
      {"10.0.0.0", C::kPrivate},
      {"10.255.255.255", C::kPrivate},
      {"11.0.0.0", C::kPublic},
      {"100.63.255.255", C::kPublic},
      {"100.64.0.0", C::kPrivate},
      {"100.127.255.255", C::kPrivate},
      {"100.128.0.0", C::kPublic},
      {"126.255.255.255", C::kPublic},
      {"127.0.0.1", C::kLoopback},
      {"127.255.255.254", C::kLoopback},
      {"128.0.0.0", C::kPublic},
      {"169.253.255.255", C::kPublic},
      {"169.254.0.0", C::kLinkLocal},
      {"169.254.169.254", C::kLinkLocal},
      {"169.254.255.255", C::kLinkLocal},
      {"169.255.0.0", C::kPublic},
      {"172.15.255.255", C::kPublic},
      {"172.16.0.0", C::kPrivate},
      {"172.31.255.255", C::kPrivate},
      {"172.32.0.0", C::kPublic},
      {"192.167.255.255", C::kPublic},
      {"192.168.0.0", C::kPrivate},
      {"192.168.255.255", C::kPrivate},
      {"192.169.0.0", C::kPublic},
      {"223.255.255.255", C::kPublic},
      {"224.0.0.0", C::kMulticast},
      {"239.255.255.255", C::kMulticast},
      {"240.0.0.0", C::kPublic},
      {"255.255.255.255", C::kMulticast},
      {"8.8.8.8", C::kPublic},
      // IPv6.
      {"::", C::kUnspecified},
      {"::1", C::kLoopback},
      {"::2", C::kUnspecified},  // IPv4-compatible form of 0.0.0.2
      {"fe80::", C::kLinkLocal},
      {"fe80::1", C::kLinkLocal},
      {"febf:ffff::1", C::kLinkLocal},
      {"fec0::1", C::kPrivate},
      {"fc00::", C::kPrivate},
      {"fdff:ffff::1", C::kPrivate},
      {"fe00::1", C::kPublic},
      {"fbff::1", C::kPublic},
      {"ff00::", C::kMulticast},
      {"ff02::1", C::kMulticast},
      {"2001:db8::1", C::kPublic},
      {"2606:4700::1111", C::kPublic},
      // IPv6 forms that carry an IPv4 address take its class.
      {"::ffff:127.0.0.1", C::kLoopback},
      {"::ffff:169.254.169.254", C::kLinkLocal},
      {"::ffff:10.1.2.3", C::kPrivate},
      {"::ffff:8.8.8.8", C::kPublic},
      {"::ffff:0.0.0.0", C::kUnspecified},
      {"::127.0.0.1", C::kLoopback},
      {"::169.254.169.254", C::kLinkLocal},
      {"64:ff9b::169.254.169.254", C::kLinkLocal},
      {"64:ff9b::7f00:1", C::kLoopback},
      {"64:ff9b::808:808", C::kPublic},
      {"64:ff9b:1::7f00:1", C::kPublic},  // not the well-known prefix
  };
  for (const Case& c : cases) {
    // Labels each failure with the literal being checked, since the loop otherwise reports only
    // the source line.
    SCOPED_TRACE(c.address);
    std::optional<AddressClass> got = ClassifyAddress(c.address);
    // ASSERT returns from the whole test on the first literal that fails to parse, so the
    // dereference below never sees nullopt.
    ASSERT_TRUE(got.has_value());
    // Compares names, not enum values, so a failure prints "private" against "loopback" rather
    // than two integers.
    EXPECT_EQ(AddressClassName(*got), std::string(AddressClassName(c.want)));
  }
}

TEST(OutboundRule, TextThatIsNotAnAddressHasNoClass) {
  // Each entry is close to an address but is not one for inet_pton: a host name, the short "127.1"
  // form, a fifth octet, an octet above 255, brackets, a zone suffix and a leading blank.
  for (const char* text : {"", "localhost", "127.1", "1.2.3.4.5", "256.0.0.1", "[::1]", "fe80::1%eth0", " 10.0.0.1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ClassifyAddress(text).has_value());
  }
}

// For each literal, checks refusal under the default rule and with allow_private set; only the
// loopback and private classes change between the two.
TEST(OutboundRule, RefusesByClassAndTheAllowPrivateSwitch) {
  struct Case {
    const char* address;
    bool refused_by_default, refused_when_private_allowed;
  };
  const std::vector<Case> cases = {
      {"8.8.8.8", false, false},         {"2001:db8::1", false, false},
      {"127.0.0.1", true, false},        {"::1", true, false},
      {"10.0.0.1", true, false},         {"192.168.1.1", true, false},
      {"fd00::1", true, false},          {"::ffff:127.0.0.1", true, false},
      {"169.254.169.254", true, true},   {"fe80::1", true, true},
      {"0.0.0.0", true, true},           {"::", true, true},
      {"224.0.0.1", true, true},         {"ff02::1", true, true},
      {"::ffff:169.254.169.254", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Dereferenced without a check, because every literal here parses, as the first test covers.
    const AddressClass cls = *ClassifyAddress(c.address);
    const std::string strict = RefusalReason(cls, OutboundRule{});
    // OutboundRule{true} sets allow_private, its only field.
    const std::string open = RefusalReason(cls, OutboundRule{true});
    // A non-empty reason means refused.
    EXPECT_EQ(!strict.empty(), c.refused_by_default) << strict;
    EXPECT_EQ(!open.empty(), c.refused_when_private_allowed) << open;
    if (!strict.empty()) {
      // The reason must start with the class name, as RefusalReason builds it from
      // AddressClassName.
      EXPECT_EQ(strict.find(AddressClassName(cls)), 0u) << strict;
    }
  }
}

// Literal hosts only: getaddrinfo then converts the text without a name lookup, so these checks
// need no resolver.
TEST(OutboundRule, RefusedTargetsOfLiteralUrlsForTheStartUpLog) {
  EXPECT_EQ(RefusedTargets("http://127.0.0.1:8080/hb", OutboundRule{}),
            (std::vector<std::string>{"127.0.0.1: loopback address (allowed only with outbound.allow_private)"}));
  // The brackets of the URL host are stripped before resolving, and link-local stays refused even
  // with allow_private.
  EXPECT_EQ(RefusedTargets("http://[fe80::1]/x", OutboundRule{true}),
            (std::vector<std::string>{"fe80::1: link-local address (never allowed)"}));
  EXPECT_TRUE(RefusedTargets("http://127.0.0.1:8080/hb", OutboundRule{true}).empty());
  EXPECT_TRUE(RefusedTargets("http://8.8.8.8/x", OutboundRule{}).empty());
  EXPECT_TRUE(RefusedTargets("", OutboundRule{}).empty());
  // Text without a scheme fails parse_uri, which gives an empty list rather than an error.
  EXPECT_TRUE(RefusedTargets("not a url", OutboundRule{}).empty());
}

}  // namespace
}  // namespace http

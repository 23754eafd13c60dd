/*
 * Tests the process-wide token functions on a fake clock with no session table. Each test calls
 * InitTokens again with housekeeping off, so the cache forgets a token only when ExpireTokensNow
 * runs a pass by hand.
 */
#include "base/tokens.h"

#include <gtest/gtest.h>

#include <regex>

#include "ruta/error.h"

namespace {

// 0 when chkToken accepts the token; otherwise the HttpReply code, with its data copied into *data
// when given. Any other exception passes through.
int CodeOf(const std::string& token, std::string* data = nullptr) {
  try {
    base::chkToken(token);
    return 0;
  } catch (const ruta::HttpReply& r) {
    if (data) *data = std::string(r.Data.as_string());
    return r.Code;
  }
}

TEST(Tokens, LifetimeIsTheCacheTtl) {
  sys::FakeClock clock;
  base::InitTokens(&clock, false);
  base::NewToken a = base::genToken("ranger", "护林员", "web");
  base::NewToken b = base::genToken("ranger", "护林员", "*");
  EXPECT_TRUE(std::regex_match(a.token, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a.token, b.token);
  EXPECT_EQ(a.expire, clock.NowSec() + 2592000);
  EXPECT_EQ(CodeOf(a.token), 0);
  EXPECT_EQ(CodeOf(b.token), 0);
  // Use does not renew: at 7199 s still valid, at 7201 s gone once the expiry pass ran.
  clock.Advance(std::chrono::seconds(7199));
  EXPECT_EQ(CodeOf(a.token), 0);
  clock.Advance(std::chrono::seconds(2));
  base::ExpireTokensNow();
  std::string data;
  EXPECT_EQ(CodeOf(a.token, &data), 401);
  EXPECT_EQ(data, "0");
  EXPECT_EQ(CodeOf(""), 401);
}

TEST(Tokens, UnknownAppsAreRefused) {
  sys::FakeClock clock;
  base::InitTokens(&clock, false);
  for (const char* app : {"admin", "web", "*"}) EXPECT_NO_THROW(base::genToken("u", "n", app)) << app;
  // Names are matched exactly: an empty name and a different letter case are refused too.
  for (const char* app : {"", "Web", "mobile"}) {
    try {
      base::genToken("u", "n", app);
      ADD_FAILURE() << app;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unknown app '") + app + "'");
    }
  }
}

}  // namespace

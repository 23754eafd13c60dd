// Which requests the server may answer on its I/O threads: inline routes, and among them the
// ones carrying a token only while this instance's cache holds it.
#include "service/endpoints.h"

#include <gtest/gtest.h>

#include <string>

#include "base/tokens.h"
#include "http/mux.h"
#include "sys/crypto.h"

namespace {

TEST(InlineRequest, TokenCheckThatNeedsTheDatabaseLeavesTheIoThread) {
  sys::FakeClock clock;
  base::InitTokens(&clock, false);
  const std::string held = base::genToken("ranger", "护林员", "web").token;
  const std::string elsewhere = sys::NewToken();  // e.g. issued by another instance

  http::ServeMux mux;
  auto nothing = [](http::Response&, http::Request&) {};
  mux.Handle("/api/", nothing);
  mux.Handle("/api/ui/menu", nothing, http::Dispatch::kInline);
  mux.Handle("/web/", nothing, http::Dispatch::kInline);
  auto runs_inline = [&](const std::string& target, const std::string& body = "") {
    http::Request r;
    r.method = body.empty() ? "GET" : "POST";
    r.body = body;
    EXPECT_TRUE(r.SetTarget(target)) << target;
    return service::InlineRequest(mux, r);
  };
  struct Case {
    std::string target;
    bool want;
  } cases[] = {
      {"/api/ui/menu?app=web&t=" + held, true},
      {"/api/ui/menu?app=web&t=" + elsewhere, false},
      {"/api/ui/menu?t=&app=web", false},
      {"/api/ui/menu?t=" + elsewhere + "&t=" + held, false},  // the first value is the one checked
      {"/api/ui/menu?app=web", true},                          // no token: refused from memory
      {"/api/ui/device?t=" + held, false},                     // a route that may block
      {"/web/app.js", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(runs_inline(c.target), c.want);
  }
  EXPECT_FALSE(runs_inline("/api/ui/menu", "app=web&t=" + held));  // a body is not read here
  // The other places a token travels: a Bearer header and the cookie.
  auto with_header = [&](const std::string& name, const std::string& value) {
    http::Request r;
    r.method = "GET";
    EXPECT_TRUE(r.SetTarget("/api/ui/menu?app=web"));
    r.header.Add(name, value);
    return service::InlineRequest(mux, r);
  };
  EXPECT_TRUE(with_header("Authorization", "Bearer " + held));
  EXPECT_FALSE(with_header("Authorization", "Bearer " + elsewhere));
  EXPECT_TRUE(with_header("Cookie", "t=" + held));
  EXPECT_FALSE(with_header("Cookie", "t=" + elsewhere));
  // Once its entry has expired, the held token is looked up again: off the I/O thread.
  clock.Advance(std::chrono::seconds(7201));
  base::ExpireTokensNow();
  EXPECT_FALSE(runs_inline("/api/ui/menu?app=web&t=" + held));
}

}  // namespace

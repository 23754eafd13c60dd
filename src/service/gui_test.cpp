// The consoles' browser headers: the policy's origins and the cache rule by file name.
#include "service/gui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service {
namespace {

// Expected origins lower the scheme but keep the host's case, drop user info, path and query, and
// keep a bracketed IPv6 host with its port. Anything that is not an absolute http(s) URL, or whose
// host part would carry '{', ';', '*' or a space into the policy, gives "".
TEST(ConsoleHeaders, UrlOrigin) {
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://files.example/dfs/x", "https://files.example"},
      {"HTTPS://Files.example?x=1", "https://Files.example"},
      {"https://{s}.tile.example/{z}/{x}/{y}.png", "https://*.tile.example"},
      {"https://tile.example/{z}/{x}/{y}.png", "https://tile.example"},
      {"http://user:pw@files.example/", "http://files.example"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"/api/resource/", ""},  // relative: the service itself
      {"", ""},
      {"ftp://files.example/", ""},
      {"https://a{s}.example/", ""},                 // not a source expression
      {"https://a.example;script-src*/", ""},        // nothing that could end the directive
      {"https://a.example 'unsafe-inline'/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UrlOrigin(c.url), c.want);
  }
}

TEST(ConsoleHeaders, PolicyNamesTheMediaAndTileOriginsAndNothingInline) {
  const std::string csp = ConsoleCsp("http://files.example:8080/", "https://{s}.tile.example/{z}/{x}/{y}.png");
  EXPECT_EQ(csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: http://files.example:8080 https://*.tile.example; "
            "media-src 'self' blob: http://files.example:8080; font-src 'self' data:; connect-src 'self'; "
            "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'");
  // Relative file address and no tiles: the service alone.
  const std::string own = ConsoleCsp("/api/resource/", "");
  // With a relative file address and no tile template no origin is added, so img-src and media-src
  // end at ';' right after their fixed sources.
  EXPECT_NE(own.find("img-src 'self' data: blob:;"), std::string::npos) << own;
  EXPECT_NE(own.find("media-src 'self' blob:;"), std::string::npos) << own;
  for (const std::string& p : {csp, own}) {
    SCOPED_TRACE(p);
    // Cuts the script-src directive up to its ';' and requires exactly 'self', so neither policy
    // lets an extra origin or 'unsafe-inline' into scripts.
    const size_t script = p.find("script-src");
    EXPECT_EQ(p.substr(script, p.find(';', script) - script), "script-src 'self'");
  }
}

TEST(ConsoleHeaders, CacheRuleByFileName) {
  struct Case {
    std::string path, want;
  };
  // 31536000 seconds is 365 days.
  const std::string year = "public, max-age=31536000, immutable";
  // The hashes here are eight characters and may hold '-' and '_' ("Cq_9-x0Z"). Five letters, no
  // hash, a subdirectory of assets, another directory or an empty name before the hash all give no
  // rule.
  const std::vector<Case> cases = {
      {"index.html", "no-cache"},
      {"assets/index-BxYz12ab.js", year},
      {"assets/Login-a1b2c3d4.css", year},
      {"assets/element-plus-Cq_9-x0Z.js", year},
      {"assets/index-short.js", ""},      // not a build hash
      {"assets/index.js", ""},
      {"assets/sub/index-BxYz12ab.js", ""},
      {"icon_2.png", ""},
      {"other/index-BxYz12ab.js", ""},
      {"assets/-BxYz12ab.js", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ConsoleCacheControl(c.path), c.want);
  }
}

}  // namespace
}  // namespace service

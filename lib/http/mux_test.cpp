/*
 * Tests the ServeMux router, StripPrefix and Redirect by driving requests straight through
 * ServeHTTP or the returned handler and checking status, headers and body. MuxTest registers
 * overlapping exact, subtree and host patterns once per test, and each table-driven test wraps its
 * cases in SCOPED_TRACE so a failure names its request. The other suites build their own mux, to
 * test a root pattern, the dispatch flag, registration errors, pattern listing and concurrent
 * registration. RunsInline and ServeHTTP are both called on the same request to show that they
 * route it the same way.
 */
#include "http/mux.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace http {
namespace {

// A request as the server hands it over. path stands for the decoded path; tests that need
// it to differ from the raw one set it after.
Request MakeRequest(std::string method, std::string target, std::string host = "") {
  Request r;
  r.method = std::move(method);
  r.target = target;
  // The target is split at its first '?': "/api/ui/device?t=1" gives raw_path "/api/ui/device" and
  // raw_query "t=1". Without a '?', substr(0, npos) keeps the whole target, so "*" becomes the
  // path "*".
  size_t q = target.find('?');
  r.raw_path = target.substr(0, q);
  r.path = r.raw_path;
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  // An empty host adds no Host header at all, rather than an empty one.
  if (!host.empty()) r.header.Add("Host", host);
  return r;
}

// Each handler answers with its own name, so a reply tells which pattern matched.
HandlerFunc Named(std::string name) {
  // name is captured by value, so the handler keeps its own copy after the argument is gone.
  return [name](Response& w, Request&) { w.Write(name); };
}

class MuxTest : public ::testing::Test {
 protected:
  // The overlaps are what the cases probe: exact "/api/ui/menu" lies inside subtree "/api/ui/",
  // which lies inside "/api/". The host pattern sets hosts_, so every lookup first tries
  // host+path.
  void SetUp() override {
    mux_.Handle("/exact", Named("exact"));
    mux_.Handle("/api/", Named("api"));
    mux_.Handle("/api/ui/", Named("api-ui"));
    mux_.Handle("/api/ui/menu", Named("menu"));
    mux_.Handle("/web/", Named("web"));
    mux_.Handle("/web/static/", Named("web-static"));
    mux_.Handle("example.org/web/", Named("host-web"));
  }

  // Takes the request by value because ServeHTTP needs a non-const Request&.
  Response Serve(Request r) {
    Response w;
    mux_.ServeHTTP(w, r);
    return w;
  }

  ServeMux mux_;
};

TEST_F(MuxTest, Routes) {
  struct Case {
    std::string method;
    std::string target;
    std::string host;
    std::string handler;  // expected handler's name, or "" for a 404
  };
  // "/api/ui/menu/x" misses the exact lookup. Match then tries prefixes ending at each slash, from
  // the last one back: "/api/ui/menu/" misses and "/api/ui/" hits. For "/" the only slash is the
  // whole path, so with no "/" pattern it ends in 404. With host "example.org:8080" the port is
  // stripped, and "example.org/web/x" matches "example.org/web/".
  const Case cases[] = {
      {"GET", "/exact", "", "exact"},
      {"GET", "/exact/", "", ""},  // an exact pattern has no subtree
      {"GET", "/exact/x", "", ""},
      {"GET", "/exactly", "", ""},
      {"GET", "/api/", "", "api"},
      {"GET", "/api/device", "", "api"},
      {"GET", "/api/ui/", "", "api-ui"},
      {"GET", "/api/ui/device?t=1", "", "api-ui"},
      {"GET", "/api/ui/menu", "", "menu"},  // exact beats the longer-matching subtree
      {"GET", "/api/ui/menu/x", "", "api-ui"},
      {"GET", "/web/static/js/app.js", "", "web-static"},  // longest subtree wins
      {"GET", "/web/staticx", "", "web"},
      {"GET", "/web/index.html", "", "web"},
      {"GET", "/web/x", "example.org", "host-web"},
      {"GET", "/web/x", "example.org:8080", "host-web"},
      {"GET", "/web/x", "other.org", "web"},
      {"GET", "/nothing", "", ""},
      {"GET", "/", "", ""},
      {"POST", "/api/login", "", "api"},
      {"PROPFIND", "/api/ui/x", "", "api-ui"},
      {"TRACE", "/exact", "", "exact"},
      {"DELETE", "/web/a", "", "web"},
      {"get", "/exact", "", "exact"},
      {"CONNECT", "/web//x/../y", "", "web"},  // not cleaned
      {"CONNECT", "/nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " host=" + c.host);
    Response w = Serve(MakeRequest(c.method, c.target, c.host));
    // These headers come from NotFound, so a change there shows up in every 404 case.
    if (c.handler.empty()) {
      EXPECT_EQ(w.Status(), 404);
      EXPECT_EQ(w.Body(), "404 page not found\n");
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(w.Status(), 200);
      EXPECT_EQ(w.Body(), c.handler);
    }
  }
}

TEST_F(MuxTest, Redirects) {
  struct Case {
    std::string method;
    std::string target;
    std::string location;
  };
  // "/web/static" is redirected because "/web/static/" is registered and the path lacks its slash,
  // even though "/web/" would serve it. "" cleans to "/", and "/nothing//" cleans to "/nothing/".
  // Either result differs from the path as sent, so it is redirected.
  const Case cases[] = {
      {"GET", "/web", "/web/"},  // subtree root without its slash
      {"GET", "/web?x=1&y=2", "/web/?x=1&y=2"},
      {"GET", "/api/ui", "/api/ui/"},
      {"GET", "/web/static", "/web/static/"},  // even though /web/ would match it
      {"GET", "//web/", "/web/"},
      {"GET", "/web//static//a.js?v=2", "/web/static/a.js?v=2"},
      {"GET", "/web/./x/", "/web/x/"},  // trailing slash kept
      {"GET", "/web/x/..", "/web/"},
      {"GET", "/web/x/.", "/web/x"},
      {"GET", "/web/../exact", "/exact"},
      {"GET", "/../../exact", "/exact"},
      {"GET", "/nothing//", "/nothing/"},  // cleaned first, even when nothing will match
      {"GET", "", "/"},
      {"POST", "/web/a/../b", "/web/b"},
      {"PROPFIND", "/api", "/api/"},
      {"CONNECT", "/web", "/web/"},  // the subtree-root redirect applies to CONNECT too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response w = Serve(MakeRequest(c.method, c.target));
    EXPECT_EQ(w.Status(), 301);
    EXPECT_EQ(w.Header().Get("Location"), c.location);
    if (c.method == "GET") {
      std::string href = c.location;
      // p += 5 steps past the "&amp;" just written, so its own '&' is not escaped a second time.
      for (size_t p = 0; (p = href.find('&', p)) != std::string::npos; p += 5) href.replace(p, 1, "&amp;");
      EXPECT_EQ(w.Body(), "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(w.Body(), "");
      EXPECT_FALSE(w.Header().Has("Content-Type"));
    }
  }
}

TEST_F(MuxTest, RedirectEscapesTheDecodedPath) {
  // The decoded path "/web/a b//é?" is cleaned to "/web/a b/é?" and then escaped. The space
  // becomes %20, the two UTF-8 bytes become %C3%A9, and '?' becomes %3F so it cannot start a
  // query. The raw query "q=%20" is appended unchanged.
  Request r = MakeRequest("GET", "/web/a%20b//%C3%A9%3F?q=%20");
  r.path = "/web/a b//\xC3\xA9?";
  Response w = Serve(r);
  EXPECT_EQ(w.Status(), 301);
  EXPECT_EQ(w.Header().Get("Location"), "/web/a%20b/%C3%A9%3F?q=%20");
}

TEST_F(MuxTest, HeadRedirectHasTypeButNoBody) {
  Response w = Serve(MakeRequest("HEAD", "/web"));
  EXPECT_EQ(w.Status(), 301);
  EXPECT_EQ(w.Header().Get("Location"), "/web/");
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.Body(), "");
}

TEST_F(MuxTest, AsteriskTargetIsRefused) {
  // "*" is answered before Route runs, so no pattern, not even "/", can serve it.
  Response w = Serve(MakeRequest("OPTIONS", "*"));
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Header().Get("Connection"), "close");
}

TEST(MuxRootTest, RootPatternCatchesEverythingUnmatched) {
  ServeMux mux;
  mux.Handle("/", Named("root"));
  mux.Handle("/api/login", Named("login"));
  // For "/api/" the exact lookup misses and "/api/" itself is skipped as a prefix. The next slash
  // is at index 0, so "/" serves it. "/api/login/x" also falls through to "/" because an exact
  // pattern has no subtree.
  for (const std::string target : {"/", "/nothing", "/api/login/x", "/api/"}) {
    SCOPED_TRACE(target);
    Response w;
    Request r = MakeRequest("GET", target);
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "root");
  }
  Response w;
  Request r = MakeRequest("GET", "/api/login");
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.Body(), "login");
}

// The dispatch flag is the one of the pattern that serves the request; the mux's own answers
// (redirects, 404, 400) never block.
TEST(MuxDispatchTest, RunsInlineFollowsTheServingPattern) {
  // The flag comes from the pattern that serves the request, not from a pattern the path merely
  // passes through.
  ServeMux mux;
  mux.Handle("/api/", Named("api"));
  mux.Handle("/api/ui/menu", Named("menu"), Dispatch::kInline);
  mux.Handle("/web/", Named("web"), Dispatch::kInline);
  mux.Handle("/web/data/", Named("web-data"));
  mux.Handle("example.org/api/", Named("host-api"), Dispatch::kInline);
  struct Case {
    std::string method, target, host;
    bool inline_;
    int status;
    std::string body;  // the serving handler's name; "" for the mux's own answers
  } cases[] = {
      {"GET", "/api/ui/menu?t=x", "", true, 200, "menu"},
      {"GET", "/api/ui/menu/", "", false, 200, "api"},
      {"GET", "/api/ui/device", "", false, 200, "api"},
      {"POST", "/api/ui/device", "example.org", true, 200, "host-api"},
      {"GET", "/web/app.js", "", true, 200, "web"},
      {"GET", "/web/data/x", "", false, 200, "web-data"},
      {"GET", "/web", "", true, 301, ""},
      {"GET", "/web/data/../../api/x", "", true, 301, ""},
      {"GET", "/nothing", "", true, 404, ""},
      {"CONNECT", "/api/x", "", false, 200, "api"},
      {"OPTIONS", "*", "", true, 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.host);
    Request r = MakeRequest(c.method, c.target, c.host);
    // RunsInline routes the request on its own, under its own shared lock, separately from the
    // ServeHTTP call below.
    EXPECT_EQ(mux.RunsInline(r), c.inline_);
    Response w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(w.Body(), c.body);
    }
  }
}

TEST(MuxHandleTest, RejectsBadRegistrations) {
  ServeMux mux;
  mux.Handle("/a", Named("a"));
  struct Case {
    std::string pattern;
    HandlerFunc handler;
    std::string error;
  };
  const Case cases[] = {
      {"", Named("x"), "http: invalid pattern"},
      {"/b", nullptr, "http: nil handler"},
      {"/a", Named("again"), "http: multiple registrations for /a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    try {
      // Each failing Handle must throw before touching patterns_. The Patterns check below
      // confirms that no refused pattern was added.
      mux.Handle(c.pattern, c.handler);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // The first registration stays in place.
  Response w;
  Request r = MakeRequest("GET", "/a");
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.Body(), "a");
  // Refused registrations leave no pattern behind.
  EXPECT_EQ(mux.Patterns(), std::vector<std::string>{"/a"});
}

TEST(MuxHandleTest, PatternsListsEveryRegistrationInByteOrder) {
  ServeMux mux;
  // '/' sorts before 'e', so host patterns come after every plain one. "/api/x" precedes "/api/x/"
  // because it is a proper prefix of it.
  for (const char* p : {"/web/", "/api/x", "/api/x/", "example.org/a", "/"}) mux.Handle(p, Named(p));
  EXPECT_EQ(mux.Patterns(), (std::vector<std::string>{"/", "/api/x", "/api/x/", "/web/", "example.org/a"}));
}

TEST(MuxConcurrencyTest, LookupsRunInParallelWithRegistration) {
  ServeMux mux;
  mux.Handle("/api/", Named("api"));
  std::vector<std::thread> readers;
  // Readers take mu_ shared while Handle takes it exclusively. The 200 "/other/" patterns never
  // match "/api/x", so any reply but "api" means a lookup saw the table mid-update. Rehashing as
  // the table grows moves no unordered_map element, so the Entry* a reader holds stays valid.
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&mux] {
      for (int i = 0; i < 2000; ++i) {
        Response w;
        Request r = MakeRequest("GET", "/api/x");
        mux.ServeHTTP(w, r);
        if (w.Body() != "api") {
          ADD_FAILURE() << "wrong handler: " << w.Body();
          return;
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) mux.Handle("/other/" + std::to_string(i), Named("other"));
  for (auto& t : readers) t.join();
}

TEST(StripPrefixTest, StripsPathAndRawPath) {
  std::string seen_path, seen_raw;
  HandlerFunc inner = [&](Response& w, Request& r) {
    seen_path = r.path;
    seen_raw = r.raw_path;
    w.Write("inner");
  };
  // The prefix is removed by length from both path and raw_path, so the encoded and decoded forms
  // stay aligned ("js/a%20b.js" and "js/a b.js").
  HandlerFunc h = StripPrefix("/web/", inner);

  Request r = MakeRequest("GET", "/web/js/a%20b.js");
  r.path = "/web/js/a b.js";
  Response w;
  h(w, r);
  EXPECT_EQ(w.Body(), "inner");
  EXPECT_EQ(seen_path, "js/a b.js");
  EXPECT_EQ(seen_raw, "js/a%20b.js");
  EXPECT_EQ(r.path, "/web/js/a b.js");  // the caller's request is left alone

  // "/we" is shorter than the prefix, so starts_with fails and the reply is 404 rather than an
  // out-of-range erase.
  for (const std::string target : {"/admin/x", "/we"}) {
    SCOPED_TRACE(target);
    Response w2;
    Request r2 = MakeRequest("GET", target);
    h(w2, r2);
    EXPECT_EQ(w2.Status(), 404);
    EXPECT_EQ(w2.Body(), "404 page not found\n");
  }
}

TEST(RedirectTest, MakesRelativeTargetsAbsolute) {
  struct Case {
    std::string method;
    std::string path;  // of the request
    std::string url;
    std::string location;
    std::string body;  // "" when none
  };
  // The cases expect the following. A relative url is resolved against the request's path. An
  // absolute or scheme-relative url is passed through uncleaned. The Location header escapes
  // non-ASCII bytes with lowercase hex, while the body keeps the bytes and HTML-escapes <, >, &, '
  // and ". POST gets no body.
  const Case cases[] = {
      {"GET", "/a/b", "c", "/a/c", "<a href=\"/a/c\">Found</a>.\n\n"},
      {"GET", "/a/b/", "../c/?q=1", "/a/c/?q=1", "<a href=\"/a/c/?q=1\">Found</a>.\n\n"},
      {"GET", "", "x", "/x", "<a href=\"/x\">Found</a>.\n\n"},
      {"GET", "/a", "http://example.org/x/../y", "http://example.org/x/../y",
       "<a href=\"http://example.org/x/../y\">Found</a>.\n\n"},
      {"GET", "/a", "//example.org/x", "//example.org/x", "<a href=\"//example.org/x\">Found</a>.\n\n"},
      {"GET", "/a", "/q?a=<b>&c='d\"", "/q?a=<b>&c='d\"",
       "<a href=\"/q?a=&lt;b&gt;&amp;c=&#39;d&#34;\">Found</a>.\n\n"},
      {"GET", "/a", "/\xC3\xA9t\xC3\xA9", "/%c3%a9t%c3%a9", "<a href=\"/\xC3\xA9t\xC3\xA9\">Found</a>.\n\n"},
      {"POST", "/a", "/b", "/b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " -> " + c.url);
    Request r = MakeRequest(c.method, c.path);
    Response w;
    Redirect(w, r, c.url, 302);
    EXPECT_EQ(w.Status(), 302);
    EXPECT_EQ(w.Header().Get("Location"), c.location);
    EXPECT_EQ(w.Body(), c.body);
  }
}

TEST(RedirectTest, KeepsAContentTypeTheHandlerSet) {
  Request r = MakeRequest("GET", "/a");
  Response w;
  // A handler that set its own Content-Type keeps it, and the redirect then writes no HTML body
  // even for GET.
  w.Header().Set("Content-Type", "application/json");
  Redirect(w, r, "/b", 307);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), "");
}

}  // namespace
}  // namespace http

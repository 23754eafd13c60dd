// Path router with the semantics of Go's ServeMux (before its method and wildcard patterns):
//
//  - A pattern is either exact ("/api/login": only that path) or a subtree ending in "/"
//    ("/web/": that path and everything below it). A pattern may start with a host name
//    ("example.org/web/") to match only requests for that host; host patterns win over plain ones.
//  - The exact pattern is tried first, then the longest subtree pattern that prefixes the path.
//  - A path that is not clean ("//", "/./", "/../", a trailing "/." or "/..") is answered with
//    301 to the cleaned path (trailing slash kept, query string carried over). A subtree root
//    asked without its slash ("/web" when only "/web/" is registered) is answered with 301 to
//    "/web/". CONNECT requests are matched on their path as sent: never cleaned, though the
//    subtree-root redirect still applies.
//  - No match: 404 "404 page not found". The request-target "*" (OPTIONS *): 400, connection closed.
//  - Every method is routed the same way.
//
// Each route says, when registered, whether its handler may block (Dispatch::kPool, the
// default) or cannot (Dispatch::kInline); RunsInline tells the server which kind a request
// will reach, so that it can run the cannot-block ones on its I/O threads.
//
// Thread-safety: Handle, RunsInline and ServeHTTP may run concurrently; lookups take a shared lock only.
// Patterns are registered before serving and never removed, so handlers run outside the lock.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/message.h"
#include "http/metrics.h"

namespace http {

// How the server should run a route's handler (see server.h).
enum class Dispatch {
  kPool,    // may block (database, upstream, large disk reads): on the handler pool
  kInline,  // never blocks: on the I/O thread that read the request
};

class ServeMux {
 public:
  ServeMux() = default;
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers handler for pattern. Throws std::invalid_argument for an empty pattern
  // ("http: invalid pattern"), an empty handler ("http: nil handler") or a pattern registered
  // before ("http: multiple registrations for /x").
  void Handle(const std::string& pattern, HandlerFunc handler, Dispatch dispatch = Dispatch::kPool);

  // Whether ServeHTTP would answer the request without blocking: a route registered kInline,
  // or an answer of the mux's own (redirect, 404, 400).
  bool RunsInline(const Request& r) const;

  // Routes the request: calls the matching handler, or writes the redirect or not-found reply.
  void ServeHTTP(Response& w, Request& r) const;

  // A handler that routes through this mux (which must outlive it).
  HandlerFunc AsHandler() const;

  // Every registered pattern, in byte order.
  std::vector<std::string> Patterns() const;

  // Counters of the requests ServeHTTP answered, per registered route (see metrics.h).
  const HttpMetrics& Metrics() const { return metrics_; }

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    HandlerFunc handler;
    Dispatch dispatch = Dispatch::kPool;
    RouteCounters* counters = nullptr;  // owned by metrics_
  };
  using Table = std::unordered_map<std::string, Entry, StringHash, std::equal_to<>>;

  // The entry serving r, or nullptr with redirect set to the target of a 301 (empty for a 404
  // or the 400 of "*"). Takes mu_ shared.
  const Entry* Route(const Request& r, std::string* redirect) const;
  // REQUIRES: mu_ held (shared).
  const Entry* Match(std::string_view path) const;
  const Entry* Lookup(std::string_view host, std::string_view path) const;
  bool ShouldRedirectToSlash(std::string_view host, std::string_view path) const;

  mutable std::shared_mutex mu_;
  // Every registered pattern, exact and subtree alike. Guarded by mu_; entries are never
  // erased, so an Entry* stays valid after the lock is released.
  Table patterns_;
  bool hosts_ = false;  // some pattern names a host; guarded by mu_
  mutable HttpMetrics metrics_;  // thread-safe on its own
};

// Go's http.StripPrefix: serves the request with prefix removed from path and raw_path, or
// answers 404 "404 page not found" when either does not start with it.
HandlerFunc StripPrefix(std::string prefix, HandlerFunc handler);

// The process-wide router.
ServeMux& DefaultServeMux();

}  // namespace http

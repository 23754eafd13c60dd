// Path router with Go ServeMux semantics: exact patterns, and subtree patterns ending in
// "/" (longest match wins); unclean paths get a 301 to the cleaned path, a subtree root
// asked without its slash a 301 to it, unmatched paths 404 "404 page not found".
// Registration happens before serving; lookups are then lock-free reads (Handle takes a lock
// only against concurrent registration).
#pragma once

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "http/message.h"

namespace http {

class ServeMux {
 public:
  // Throws std::invalid_argument for an empty or duplicate pattern.
  void Handle(const std::string& pattern, HandlerFunc handler);
  void ServeHTTP(Response& w, Request& r) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, HandlerFunc> exact_;  // guarded by mu_
};

// The process-wide router.
ServeMux& DefaultServeMux();

}  // namespace http

// Settings of the accounts subsystem, built once at start-up from the configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace accounts {

// The login that lives in the configuration only (dlogin): an admin, never an account row.
struct ConfiguredLogin {
  std::string user;
  std::string name;
  std::string pass;  // secret: never logged or returned
};

struct Settings {
  ConfiguredLogin configured;  // empty user or password: nobody logs in with it
  // Reverse proxies whose X-Forwarded-For is believed (http.trusted_proxies).
  std::vector<std::string> trusted_proxies{"127.0.0.1", "::1"};
  int64_t audit_keep_days = 365;  // audit.keep_days
  // Origins besides the service's own whose pages may change things with the cookie
  // (http.cors_origins).
  std::vector<std::string> cors_origins;
};

}  // namespace accounts

// Access tokens: one login from the configuration exchanged for random tokens that live in
// an in-memory cache (a restart logs everybody out).
#pragma once

#include <cstdint>
#include <string>

#include "sys/clock.h"

namespace service {

struct tokInfo {
  std::string uid;  // login name
  std::string usr;  // display name
  int64_t exp = 0;  // expiry, Unix seconds
};

struct NewToken {
  std::string token;
  int64_t expire = 0;  // Unix seconds
};

// Creates the token cache (capacity 1024, least recently used first). Called once while the
// process starts, before serving. clock is borrowed; tests pass a fake one and may call it again.
void InitTokens(sys::Clock* clock = &sys::RealClock(), bool housekeeping = true);

// Whether an application name is accepted: "admin", "web", or "*".
bool AcceptedApp(const std::string& app);

// Draws a new token for the login and stores it for 7200 s. Raises kelog::Error
// "unknown app '<app>'" for an application name that is not accepted.
NewToken genToken(const std::string& uid, const std::string& usr, const std::string& app);

// Returns when the token is valid; otherwise throws ruta::HttpReply 401 (data "0" for an
// unknown token, the expiry in Unix seconds as text for an expired one).
void chkToken(const std::string& token);

// The login name a valid token was issued to; "" for an unknown or expired token.
std::string TokenUser(const std::string& token);

// Runs one expiry pass of the token cache now (tests).
void ExpireTokensNow();

}  // namespace service

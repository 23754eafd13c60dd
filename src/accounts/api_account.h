// The account endpoints:
//  - /api/ui/account (admin): GET lists the accounts (page/limit; never a hash); POST creates
//    the account of `login` or updates it (`name`, `role`, `pass`, `disabled`);
//  - /api/ui/password (any account, not the configured login): POST changes one's own
//    password (`old`, `new`) and ends one's other sessions;
//  - /api/logout: POST ends the session of the request's token.
#pragma once

#include "accounts/client_addr.h"
#include "accounts/settings.h"
#include "http/message.h"
#include "ruta/parser.h"
#include "sys/clock.h"

namespace accounts {

// Each writes its own audit rows (account_create, account_update, password_change, logout),
// a change's in the change's transaction. clients names the caller's address (the peer's when
// null).
struct apiAccount : ruta::Parser {
  apiAccount();
  void ServeHTTP(http::Response& w, http::Request& r);
  Settings settings;  // set before serving
  const ClientAddr* clients = nullptr;
};

struct apiPassword : ruta::Parser {
  apiPassword();
  void ServeHTTP(http::Response& w, http::Request& r);
  Settings settings;  // set before serving
  const ClientAddr* clients = nullptr;
  const sys::Clock* clock = &sys::RealClock();  // of the throttle
};

struct apiLogout : ruta::Parser {
  apiLogout();
  void ServeHTTP(http::Response& w, http::Request& r);
  const ClientAddr* clients = nullptr;
};

// /api/ui/audit (admin): GET lists the audit log, newest first, with the filters `login`,
// `action`, `from`, `to` (local "YYYY-MM-DD HH:MM:SS") and page/limit.
struct apiAudit : ruta::Parser {
  apiAudit();
  void ServeHTTP(http::Response& w, http::Request& r);
};

// Why login may not name a new account, or none: 1 to 64 characters of letters, digits and
// ". _ @ -", and not the configured login's name.
std::optional<std::string> LoginProblem(const std::string& login, const ConfiguredLogin& configured);

}  // namespace accounts

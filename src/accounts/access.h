// Who may do what: one table of route × method × action → least role, enforced for every
// endpoint in one place (the endpoint skeleton's gate, base::AccessGate), never in handlers.
//
// A request's action is the first rule of its route whose method matches (a rule's "*" takes
// any method) and whose argument condition holds (none, an argument given, or an argument's
// first value equal to a text). A route with rules but none for the request's method answers
// 405; a request matching no rule of a route at all is refused as above its role.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/client_addr.h"
#include "base/endpoint.h"
#include "base/tokens.h"
#include "http/message.h"
#include "ruta/parser.h"

namespace accounts {

struct AccessRule {
  std::string_view route;   // the endpoint's route, e.g. "/api/ui/device"
  std::string_view method;  // "GET", "POST", "DELETE", or "*": every method
  std::string_view action;  // what the request does: "read", "device_edit", "export", ...
  // The least role allowed; none: the route needs no token at all (login, signed files).
  std::optional<base::Role> least;
  // Whether the action changes something (the cookie origin check applies to these).
  bool writes = false;
  std::string_view arg = {};    // the rule applies only when this argument is given ...
  std::string_view value = {};  // ... and, when set, its first value is this text
  // Arguments (query form) that make a request of exactly this rule; for the table's tests.
  std::string_view sample = {};
  // Whether the gate writes an audit row (action, the caller, the changed fields) once the
  // endpoint answered code 200. Endpoints that write their own rows (login, logout, accounts)
  // say false.
  bool audited = false;
  // The argument naming what was acted on (its first value is the row's target); empty: the
  // route itself (settings pages).
  std::string_view target = {};
};

// The refusal of a request above its caller's role: HTTP 403, code 403, "权限不足".
[[noreturn]] void RefuseRole();

// Whether the request comes from a page of the service itself (its Origin, or failing that its
// Referer, has the request's Host, by http or https) or of one of the listed origins. A request
// with neither header does not.
bool SameOrigin(const http::Request& r, const std::vector<std::string>& origins);

class AccessTable {
 public:
  explicit AccessTable(std::vector<AccessRule> rules);

  const std::vector<AccessRule>& Rules() const { return rules_; }
  // Whether the table has rules for the route.
  bool Covers(std::string_view route) const;
  // Whether some rule of the route takes the method.
  bool TakesMethod(std::string_view route, std::string_view method) const;
  // The rule a request falls under, or nullptr.
  const AccessRule* Match(std::string_view route, std::string_view method, const ruta::Result& args) const;

  // The gate enforcing this table (the table and clients must outlive it): 405 for a method no
  // rule of the route takes; 403 for a state-changing request whose token came from the
  // cookie and whose origin is not SameOrigin (origins: http.cors_origins); 403 "权限不足" for
  // a caller below the rule's least role or a request no rule matches; the audit row of an
  // audited rule's success (clients gives its address; a failure to write it is logged, the
  // request's answer stands).
  base::AccessGate Gate(const ClientAddr* clients = nullptr, std::vector<std::string> origins = {}) const;

 private:
  std::vector<AccessRule> rules_;
};

}  // namespace accounts

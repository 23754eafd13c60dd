/*
 * Puts the route table into force through the three hooks of a base::AccessGate. admit runs before
 * the caller is known and only answers 405. authorize then picks the request's rule, checks the
 * cookie origin for writing rules and checks the least role. done writes the audit row after a 200
 * answer. Each lookup scans the rules in table order, so the first fitting rule wins, and done
 * looks the rule up again rather than keeping the one authorize found.
 */
#include "accounts/access.h"

#include <algorithm>
#include <cctype>

#include "accounts/audit.h"
#include "base/store.h"
#include "common/args.h"
#include "kelog/kelog.h"
#include "sqlet/sqlet.h"
#include "ruta/error.h"

namespace accounts {

namespace {

bool MethodMatches(std::string_view rule, std::string_view method) { return rule == "*" || rule == method; }

// With no arg the rule always holds. With an arg but no value, it holds whenever the argument was
// given. Otherwise the argument must carry a list of texts whose first entry equals value; an
// argument of any other kind fails.
bool ArgHolds(const AccessRule& rule, const ruta::Result& args) {
  if (rule.arg.empty()) return true;
  const std::string name(rule.arg);
  if (!common::Given(args, name)) return false;
  if (rule.value.empty()) return true;
  auto it = args.Values.find(name);
  if (it == args.Values.end()) return false;
  const auto* texts = std::get_if<std::vector<std::string>>(&it->second);
  return texts && !texts->empty() && texts->front() == rule.value;
}

}  // namespace

void RefuseRole() { throw ruta::HttpReply{403, nullptr, "权限不足", 403}; }

namespace {

// "scheme://host[:port]" of a URL, lower-cased; "" when it has none.
std::string OriginOf(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  size_t end = url.find_first_of("/?#", scheme_end + 3);
  std::string out(url.substr(0, end));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool SameOrigin(const http::Request& r, const std::vector<std::string>& origins) {
  std::string origin = r.header.Get("Origin");
  // An Origin of "null" counts as absent, so the Referer's origin is used instead.
  if (origin.empty() || origin == "null") origin = OriginOf(r.header.Get("Referer"));
  if (origin.empty()) return false;
  if (std::find(origins.begin(), origins.end(), origin) != origins.end()) return true;
  std::string host = r.header.Get("Host");
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lower-cases the Origin and checks it has a scheme. Host is compared as written, port included,
  // under either scheme.
  std::string lower = OriginOf(origin);
  if (host.empty() || lower.empty()) return false;
  return lower == "http://" + host || lower == "https://" + host;
}

AccessTable::AccessTable(std::vector<AccessRule> rules) : rules_(std::move(rules)) {}

bool AccessTable::Covers(std::string_view route) const {
  for (const AccessRule& r : rules_) {
    if (r.route == route) return true;
  }
  return false;
}

bool AccessTable::TakesMethod(std::string_view route, std::string_view method) const {
  for (const AccessRule& r : rules_) {
    if (r.route == route && MethodMatches(r.method, method)) return true;
  }
  return false;
}

const AccessRule* AccessTable::Match(std::string_view route, std::string_view method, const ruta::Result& args) const {
  for (const AccessRule& r : rules_) {
    if (r.route == route && MethodMatches(r.method, method) && ArgHolds(r, args)) return &r;
  }
  return nullptr;
}

base::AccessGate AccessTable::Gate(const ClientAddr* clients, std::vector<std::string> origins) const {
  base::AccessGate g;
  g.admit = [this](const ruta::Parser& p, const http::Request& r) {
    // A route without rules is refused below, once the caller is known; only a route the
    // table knows can say which methods it takes.
    if (Covers(p.Path()) && !TakesMethod(p.Path(), r.method)) {
      throw ruta::HttpReply{405, nullptr, "Method Not Allowed"};
    }
  };
  g.authorize = [this, origins = std::move(origins)](const ruta::Result& args, const http::Request& r,
                                                      const base::tokInfo& caller) {
    // Without a parser the route is empty, so only a rule with an empty route could match.
    const AccessRule* rule = Match(args.parser ? args.parser->Path() : std::string(), r.method, args);
    if (!rule) RefuseRole();
    // A browser sends the cookie along with any page's request: a change made with it must
    // come from the service's own pages. A token given explicitly proves the caller chose it.
    if (rule->writes && base::RequestToken(args, r).source == base::TokenSource::kCookie && !SameOrigin(r, origins)) {
      throw ruta::HttpReply{403, nullptr, "请求来源不被允许", 403};
    }
    // Roles compare by their enumerator values, so a later enumerator counts as a higher role. A
    // rule with no least role skips this check.
    if (rule->least && static_cast<int>(caller.role) < static_cast<int>(*rule->least)) RefuseRole();
  };
  g.done = [this, clients](const ruta::Result& args, const http::Request& r, int code) {
    // Only a 200 answer is audited; any other code leaves no row.
    if (code != 200) return;
    const AccessRule* rule = Match(args.parser ? args.parser->Path() : std::string(), r.method, args);
    if (!rule || !rule->audited) return;
    try {
      const base::tokInfo caller = base::Caller(args, r);
      AuditEntry e;
      e.login = caller.uid;
      e.role = base::RoleName(caller.role);
      e.addr = clients ? clients->Client(r) : PeerHost(r.remote_addr);
      e.action = rule->action;
      // With no target argument named, the route itself becomes the target. Otherwise the target
      // is the first value of that argument.
      e.target = rule->target.empty() ? std::string(rule->route) : args.FirstString(std::string(rule->target));
      e.detail = ChangedFields(args);
      WriteAudit(base::DB(), e);
    } catch (const std::exception& e) {
      kelog::Log("audit: {{action}} on {{route}} not written: {{error}}",
                 {"action", std::string(rule->action), "route", std::string(rule->route), "error", e.what()});
    } catch (const ruta::HttpReply&) {
      // The session ended while the work ran: nobody to name.
    }
  };
  return g;
}

}  // namespace accounts

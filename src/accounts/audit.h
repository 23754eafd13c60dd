// The table `audit`: one row per login, logout, refusal and change, with who, from where, what
// and on what. Never a password, `pwd` or token in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "ruta/parser.h"

namespace sqlet {
class Operator;
}

namespace accounts {

struct AuditEntry {
  std::string login;
  std::string role;
  std::string addr;
  std::string action;  // login, login_failed, login_refused, logout, password_change, ...
  std::string target;  // what was acted on: a zorid, a login, a request's id, a route
  boost::json::object detail;  // the changed fields; secrets are taken out by WriteAudit
};

// Writes the entry on db (a transaction's, to record a change with the change). Members named
// like a secret (t, pass, pwd, old, new, token) are dropped from detail. Raises on failure.
void WriteAudit(sqlet::Operator& db, const AuditEntry& e);

// The request's arguments that describe a change: every given one but the token, help and the
// secrets, first values as text.
boost::json::object ChangedFields(const ruta::Result& args);

struct AuditFilter {
  std::string login;   // exact; empty: any
  std::string action;  // exact; empty: any
  std::string from;    // local "YYYY-MM-DD HH:MM:SS", inclusive; empty: no bound
  std::string to;      // inclusive; empty: no bound
};
int64_t CountAudit(sqlet::Operator& db, const AuditFilter& f);
// Newest first; items {id, at (local text), login, role, addr, action, target, detail (JSON
// value, null when none)}.
boost::json::array ListAudit(sqlet::Operator& db, const AuditFilter& f, int64_t offset, int64_t limit);

// Deletes up to `batch` rows older than keep_days days; returns how many.
int64_t PruneAudit(sqlet::Operator& db, int64_t keep_days, int batch = 1000);

}  // namespace accounts

/*
 * Checks that an access table built from rows of route, method, action, needed role and optional
 * argument conditions lets the first matching row decide each request, and that role names
 * round-trip. Ask drives the gate the way a request would: admit before parsing, authorize after.
 * It turns any thrown reply into an Outcome.
 */
#include "accounts/access.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "ruta/error.h"
#include "ruta/param.h"

namespace {

using accounts::AccessRule;
using base::Role;

// Order matters: the export and app=admin rows sit above the general row for /api/x. A request
// that meets either condition is decided by that row and never reaches the general one.
const std::vector<AccessRule> kRules = {
    {"/api/x", "POST", "x_edit", Role::kRanger, true},
    {"/api/x", "*", "x_export", Role::kRanger, true, "export"},
    {"/api/x", "*", "x_admin", Role::kAdmin, false, "app", "admin"},
    {"/api/x", "*", "read", Role::kViewer},
    {"/api/y", "GET", "read", Role::kAdmin},
    {"/api/open", "*", "read", std::nullopt},
};

struct Outcome {
  int status = 0;   // 0: passed
  int code = 0;
  std::string message;
};

Outcome Ask(const accounts::AccessTable& table, const std::string& route, const std::string& method,
            const std::string& query, Role role) {
  ruta::Parser p;
  // The parser declares t, export and app, so every query string below parses; the test takes a
  // false return from Init as success.
  EXPECT_FALSE(p.Init(route, {ruta::TextArg("t", ""), ruta::TextArg("export", ""), ruta::TextArg("app", "")}));
  http::Request r;
  r.method = method;
  EXPECT_TRUE(r.SetTarget(route + "?" + query));
  base::AccessGate gate = table.Gate();
  base::tokInfo caller{"u", "n", 0, role};
  try {
    gate.admit(p, r);
    ruta::Result res = p.Parse(r);
    gate.authorize(res, r, caller);
    return {};
  } catch (const ruta::HttpReply& reply) {
    // A reply with status 0 goes out as HTTP 200 with its code only in the body, which is how the
    // 405 case below shows up.
    return {reply.Status == 0 ? 200 : reply.Status, reply.Code, reply.Mesg};
  }
}

TEST(AccessTable, FirstMatchingRowDecides) {
  accounts::AccessTable table(kRules);
  struct Case {
    std::string route, method, query;
    Role role;
    int status;  // 0 passes, 403 refused by role, 200 with code 405
  };
  const Case cases[] = {
      {"/api/x", "GET", "", Role::kViewer, 0},
      {"/api/x", "DELETE", "", Role::kViewer, 0},           // "*" takes any method
      {"/api/x", "POST", "", Role::kViewer, 403},           // the write needs a ranger
      {"/api/x", "POST", "", Role::kRanger, 0},
      {"/api/x", "GET", "export=", Role::kViewer, 403},     // given, even empty
      {"/api/x", "GET", "export=1", Role::kRanger, 0},
      {"/api/x", "GET", "app=admin", Role::kRanger, 403},
      {"/api/x", "GET", "app=admin", Role::kAdmin, 0},
      {"/api/x", "GET", "app=web", Role::kViewer, 0},       // another value: the general row
      {"/api/x", "GET", "app=admin&export=1", Role::kRanger, 0},  // the export row comes first
      {"/api/y", "GET", "", Role::kRanger, 403},
      {"/api/y", "GET", "", Role::kAdmin, 0},
      {"/api/y", "POST", "", Role::kAdmin, 200},            // no row takes POST: 405
      {"/api/open", "GET", "", Role::kViewer, 0},
      {"/api/unknown", "GET", "", Role::kAdmin, 403},       // no rows at all: nobody
  };
  // Each case runs against the same table; SCOPED_TRACE names the route, method, query and role in
  // any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.method + " ?" + c.query + " as " + std::string(base::RoleName(c.role)));
    Outcome o = Ask(table, c.route, c.method, c.query, c.role);
    EXPECT_EQ(o.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(o.code, 403);
      EXPECT_EQ(o.message, "权限不足");
    }
    if (c.status == 200) {
      EXPECT_EQ(o.code, 405);
    }
  }
}

TEST(AccessTable, Roles) {
  for (Role r : {Role::kViewer, Role::kRanger, Role::kAdmin}) EXPECT_EQ(base::RoleFrom(base::RoleName(r)), r);
  // RoleFrom matches names exactly: the empty string, another letter case, an unknown name and a
  // trailing space all give none.
  for (const char* bad : {"", "Admin", "root", "viewer "}) EXPECT_FALSE(base::RoleFrom(bad).has_value()) << bad;
}

}  // namespace

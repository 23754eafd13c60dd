// The access table, checked row by row against every role: generated from the same table the
// server enforces, so a row cannot be added, dropped or loosened without this test seeing it,
// and a route cannot be registered without its rows.
#include "service/access_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <boost/json.hpp>

#include "base/endpoint.h"
#include "base/tokens.h"
#include "http/mux.h"
#include "kelog/error.h"
#include "ruta/endpoint.h"
#include "ruta/handler.h"
#include "ruta/param.h"
#include "service/endpoints.h"
#include "service/settings.h"
#include "sys/clock.h"

namespace {

using accounts::AccessRule;
using base::Role;

constexpr Role kRoles[] = {Role::kViewer, Role::kRanger, Role::kAdmin};

// The method a request of the row is sent with: its own, or for a "*" row the first of GET,
// POST and DELETE that no earlier row of the route names.
std::string MethodOf(const AccessRule& row) {
  if (row.method != "*") return std::string(row.method);
  std::set<std::string_view> taken;
  for (const AccessRule& r : service::AccessRules().Rules()) {
    if (&r == &row) break;
    if (r.route == row.route && r.method != "*") taken.insert(r.method);
  }
  for (const char* m : {"GET", "POST", "DELETE"}) {
    if (!taken.count(m)) return m;
  }
  return "PATCH";
}

std::string TargetOf(const AccessRule& row, const std::string& token) {
  std::string t = std::string(row.route) + "?";
  if (!row.sample.empty()) t += std::string(row.sample) + "&";
  return t + "t=" + token;
}

bool Allowed(const AccessRule& row, Role role) {
  return !row.least || static_cast<int>(role) >= static_cast<int>(*row.least);
}

class AccessRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::InitTokens(&clock_, false);
    service::RegisterEndpoints(mux_, service::Settings{});
    for (Role role : kRoles) tokens_[role] = base::genToken("u", "n", "web", role).token;
  }
  sys::FakeClock clock_;
  http::ServeMux mux_;
  std::map<Role, std::string> tokens_;
};

// A request above its role, through the registered endpoint: HTTP 403, code 403, "权限不足",
// and the endpoint's work never runs (no database is attached here: work that ran would answer
// -1). A request within its role passes the same gate, asked directly with the request's
// arguments, so that no endpoint work runs in a unit test.
TEST_F(AccessRulesTest, EveryRowAgainstEveryRole) {
  const base::AccessGate gate = service::AccessRules().Gate();
  for (const AccessRule& row : service::AccessRules().Rules()) {
    for (Role role : kRoles) {
      const std::string method = MethodOf(row);
      SCOPED_TRACE(std::string(row.route) + " " + method + " " + std::string(row.action) + " as " +
                   std::string(base::RoleName(role)));
      if (!Allowed(row, role)) {
        http::Request r;
        r.method = method;
        ASSERT_TRUE(r.SetTarget(TargetOf(row, tokens_[role])));
        http::Response w;
        mux_.ServeHTTP(w, r);
        EXPECT_EQ(w.Status(), 403) << w.Body();
        auto body = boost::json::parse(w.Body());
        EXPECT_EQ(body.at("code"), 403);
        EXPECT_EQ(body.at("message"), "权限不足");
        continue;
      }
      // The arguments as the endpoint would see them: every sample argument declared.
      std::vector<ruta::Param> table{base::TokenParam()};
      http::Request r;
      r.method = method;
      ASSERT_TRUE(r.SetTarget(TargetOf(row, tokens_[role])));
      for (const auto& [name, values] : r.Query()) {
        if (name != "t") table.push_back(ruta::TextArg(name, ""));
      }
      ruta::Parser p;
      ASSERT_FALSE(p.Init(row.route, table).has_value());
      ruta::Result res = p.Parse(r);
      const AccessRule* matched = service::AccessRules().Match(row.route, method, res);
      ASSERT_NE(matched, nullptr);
      EXPECT_EQ(matched, &row) << "the sample falls under " << matched->action;
      if (row.least) {
        EXPECT_NO_THROW(gate.authorize(res, r, base::chkToken(tokens_[role])));
      }
    }
  }
}

// Every API route of the service has rows; the rows name no route the service lacks.
TEST_F(AccessRulesTest, RowsAndRoutesMatch) {
  std::set<std::string> routes;
  for (const std::string& p : mux_.Patterns()) {
    if (p.rfind("/api/", 0) == 0 && p.back() != '/') routes.insert(p);
  }
  std::set<std::string> covered;
  for (const AccessRule& row : service::AccessRules().Rules()) covered.insert(std::string(row.route));
  EXPECT_EQ(routes, covered);
}

struct apiStray : ruta::Parser {
  apiStray() { (void)Init("/api/ui/stray", {ruta::PurposeEntry("x"), base::TokenParam()}); }
  void ServeHTTP(http::Response& w, http::Request& r) {
    base::ServeEndpoint(*this, w, r, {}, [](ruta::Result&) {});
  }
};

// A route registered without rows stops start-up; served anyway, it refuses everybody.
TEST_F(AccessRulesTest, RouteWithoutRowsIsRefused) {
  http::ServeMux mux;
  static apiStray stray;
  ruta::Register(stray, mux);
  EXPECT_THROW(service::RegisterEndpoints(mux, service::Settings{}), kelog::Error);
  http::Request r;
  r.method = "GET";
  ASSERT_TRUE(r.SetTarget("/api/ui/stray?t=" + tokens_[Role::kAdmin]));
  http::Response w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 403);
}

// A route with rows answers 405 to a method none of them takes, before the token is looked at.
TEST_F(AccessRulesTest, MethodNoRowTakesIs405BeforeTheToken) {
  for (const char* target : {"/api/logout?t=bad", "/api/ui/account?t=bad", "/api/ui/password"}) {
    SCOPED_TRACE(target);
    http::Request r;
    r.method = "PUT";
    ASSERT_TRUE(r.SetTarget(target));
    http::Response w;
    mux_.ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(boost::json::parse(w.Body()).at("code"), 405);
  }
}

// The order of the refusals: a bad token is 401 whatever the role would say.
TEST_F(AccessRulesTest, TokenBeforeRole) {
  http::Request r;
  r.method = "GET";
  ASSERT_TRUE(r.SetTarget("/api/ui/account?t=0123456789abcdef0123456789abcdef"));
  http::Response w;
  mux_.ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 401);
}

}  // namespace

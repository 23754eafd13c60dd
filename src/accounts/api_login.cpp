#include "accounts/api_login.h"

#include "accounts/account_store.h"
#include "accounts/audit.h"
#include "accounts/password.h"
#include "accounts/throttle.h"
#include "base/endpoint.h"
#include "base/store.h"
#include "base/tokens.h"
#include "common/reply.h"
#include "kelog/kelog.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"

namespace accounts {

namespace {

// Who a login is, once its password checked out.
struct Who {
  std::string uid;
  std::string name;
  base::Role role = base::Role::kViewer;
};

// Audit rows of logins are written on their own (there is no change to go with); a failure is
// logged and the login's answer stands.
void Audit(const AuditEntry& e) {
  try {
    WriteAudit(base::DB(), e);
  } catch (const std::exception& err) {
    kelog::Log("audit: {{action}} of {{login}} not written: {{error}}",
               {"action", e.action, "login", e.login, "error", err.what()});
  }
}

[[noreturn]] void RefuseCredentials() { throw ruta::HttpReply{403, nullptr, "无效的用户名或密码"}; }

[[noreturn]] void Busy(http::Response& w) {
  w.Header().Set("Retry-After", "1");
  throw ruta::HttpReply{503, nullptr, "服务繁忙，请稍后再试", 503};
}

// Runs one password verification in a hash slot (a login waits for its turn).
bool VerifyInSlot(http::Response& w, const std::string& hash, const std::string& pass) {
  bool ok = false;
  if (!LoginSlots().Run([&] { ok = VerifyPassword(hash, pass); })) Busy(w);
  return ok;
}

// The configured login: compared byte for byte in constant time. A verification against the
// dummy hash runs as well, so that its replies take as long as an account's.
std::optional<Who> ConfiguredWho(http::Response& w, const ConfiguredLogin& c, const std::string& user,
                                 const std::string& pass) {
  VerifyInSlot(w, DummyHash(), pass);
  const bool user_ok = sys::ConstantTimeEqual(user, c.user);
  const bool pass_ok = sys::ConstantTimeEqual(pass, c.pass);
  if (!(user_ok && pass_ok) || c.user.empty() || c.pass.empty()) return std::nullopt;
  return Who{c.user, c.name, base::Role::kAdmin};
}

// An account: unknown, disabled and wrong password all cost one verification and are told
// apart only in the log.
std::optional<Who> AccountWho(http::Response& w, const std::string& user, const std::string& pass) {
  std::optional<Account> a = FindAccount(base::DB(), user);
  if (!a) {
    VerifyInSlot(w, DummyHash(), pass);
    return std::nullopt;
  }
  const bool ok = VerifyInSlot(w, a->pass_hash, pass);
  if (!ok || a->disabled) return std::nullopt;
  if (NeedsRehash(a->pass_hash)) {
    // Stronger parameters since this hash was made: replace it while the password is at
    // hand. A failure leaves the old hash, which still verifies.
    try {
      std::string fresh;
      if (LoginSlots().Run([&] { fresh = HashPassword(pass); })) RehashAccount(base::DB(), a->id, fresh);
    } catch (const std::exception& e) {
      kelog::Log("login: rehash of {{login}} failed: {{error}}", {"login", user, "error", e.what()});
    }
  }
  try {
    TouchLastLogin(base::DB(), a->id);
  } catch (const std::exception& e) {
    kelog::Log("login: last_login of {{login}} not written: {{error}}", {"login", user, "error", e.what()});
  }
  return Who{a->login, a->name, a->role};
}

}  // namespace

apiLogin::apiLogin() {
  base::InitOrDie(*this, "/api/login",
                  {ruta::PurposeEntry("获取访问令牌"), ruta::Required(ruta::TextArg("user", "用户名")),
                   ruta::Required(ruta::TextArg("pass", "密码")), ruta::TextArg("app", "应用标识"), ruta::HelpParam()});
}

void apiLogin::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpointAnswer(*this, w, r, base::EndpointOptions{.check_args = true, .check_token = false},
                            [&](ruta::Result& args) -> ruta::Answer {
    if (r.method != "POST") throw ruta::HttpReply{405, nullptr, "Method Not Allowed"};
    const std::string user = args.FirstString("user");
    const std::string pass = args.FirstString("pass");
    const std::string app = args.FirstString("app");
    const std::string client = clients ? clients->Client(r) : PeerHost(r.remote_addr);
    const std::string counted = CountingKey(client);
    const LoginThrottle throttle(clock);
    const bool configured = user == settings.configured.user;
    // Refused before any password is hashed. Counted in the database: when it is down, the
    // configured login still logs in (nothing is counted then).
    int64_t wait = 0;
    try {
      wait = throttle.Wait(base::DB(), user, counted);
    } catch (const std::exception& e) {
      kelog::Log("login: throttle of {{login}} from {{addr}} not checked: {{error}}",
                 {"login", user, "addr", client, "error", e.what()});
    }
    if (wait > 0) {
      kelog::Log("login refused: {{login}} from {{addr}}, {{wait}} s to wait",
                 {"login", user, "addr", client, "wait", wait});
      Audit(AuditEntry{user, "", client, "login_refused", user, {}});
      w.Header().Set("Retry-After", std::to_string(wait));
      throw ruta::HttpReply{429, wait, "尝试次数过多，请稍后再试", 429};
    }
    // The configured name is never an account's, so it is checked first and needs no
    // database: it logs in while the database is down.
    std::optional<Who> who = configured ? ConfiguredWho(w, settings.configured, user, pass) : AccountWho(w, user, pass);
    if (!who) {
      kelog::Log("login failed: {{login}} from {{addr}}", {"login", user, "addr", client});
      try {
        throttle.Failed(base::DB(), user, counted);
      } catch (const std::exception& e) {
        kelog::Log("login: failure of {{login}} not counted: {{error}}", {"login", user, "error", e.what()});
      }
      Audit(AuditEntry{user, "", client, "login_failed", user, {}});
      RefuseCredentials();
    }
    base::NewToken t = base::genToken(who->uid, who->name, app, who->role);
    try {
      throttle.Succeeded(base::DB(), user, counted);
    } catch (const std::exception& e) {
      kelog::Log("login: count of {{login}} not cleared: {{error}}", {"login", user, "error", e.what()});
    }
    Audit(AuditEntry{who->uid, std::string(base::RoleName(who->role)), client, "login", who->uid, {{"app", app}}});
    boost::json::object data;
    data["name"] = who->name;
    data["login"] = user;
    data["token"] = t.token;
    data["expire"] = t.expire * 1000;
    data["role"] = std::string(base::RoleName(who->role));
    return common::OKReply(std::move(data));
  });
}

}  // namespace accounts

/*
 * Serves the account list and save, the change of one's own password, logout and the audit list,
 * each inside base::ServeEndpoint, with errors thrown as ruta::HttpReply. Passwords are hashed or
 * verified in a LoginSlots slot before any transaction opens, and a busy slot becomes a 503. Each
 * write and its audit row share one sqlet transaction. Session changes in base::Tokens come only
 * after it commits. apiPassword consults the LoginThrottle before verifying and records failures
 * in it.
 */
#include "accounts/api_account.h"

#include "accounts/account_store.h"
#include "accounts/audit.h"
#include "accounts/password.h"
#include "accounts/throttle.h"
#include "base/endpoint.h"
#include "base/store.h"
#include "base/tokens.h"
#include "common/args.h"
#include "common/paging.h"
#include "common/reply.h"
#include "kelog/kelog.h"
#include "sqlet/sqlet.h"
#include "sys/time.h"

namespace accounts {

namespace {

// Code 400 naming the field at fault.
[[noreturn]] void BadField(const std::string& field, const std::string& why) {
  // The message reads "field: why", e.g. "name: 显示名最多64个字符", so a client can tell which field
  // failed.
  throw ruta::HttpReply{400, nullptr, field + ": " + why};
}

[[noreturn]] void Busy(http::Response& w) {
  // Sets Retry-After to 1 s and throws with HTTP status and code 503.
  w.Header().Set("Retry-After", "1");
  throw ruta::HttpReply{503, nullptr, "服务繁忙，请稍后再试", 503};
}

std::string HashInSlot(http::Response& w, const std::string& pass) {
  std::string hash;
  // A false return from Run means the hash never ran; the request then ends with 503 instead of
  // waiting.
  if (!LoginSlots().Run([&] { hash = HashPassword(pass); })) Busy(w);
  return hash;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), that is, the code points
    // of valid UTF-8: "北坡" is 6 bytes but counts 2.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

void List(const ruta::Result& args) {
  const common::PageWindow page = common::ListPage(args);
  boost::json::array list;
  for (const AccountItem& a : ListAccounts(base::DB(), page.offset, page.limit)) {
    boost::json::object o;
    o["login"] = a.login;
    o["name"] = a.name;
    o["role"] = a.role;
    // disabled goes out as 1 or 0, not as a JSON boolean.
    o["disabled"] = a.disabled ? 1 : 0;
    o["created"] = a.created;
    o["last_login"] = a.last_login;
    list.push_back(std::move(o));
  }
  boost::json::object data;
  // total counts every account, independent of the page shown.
  data["total"] = CountAccounts(base::DB());
  data["list"] = std::move(list);
  common::ReplyOK(std::move(data));
}

std::string ClientOf(const ClientAddr* clients, const http::Request& r) {
  // Without a ClientAddr, the connection's peer host is used.
  return clients ? clients->Client(r) : PeerHost(r.remote_addr);
}

void Save(http::Response& w, const http::Request& r, const ruta::Result& args, const Settings& settings,
          const ClientAddr* clients) {
  const base::tokInfo caller = base::Caller(args, r);
  const std::string login = args.FirstString("login");
  // login is checked on updates too, so the configured login's name can never be written through
  // here.
  if (auto why = LoginProblem(login, settings.configured)) BadField("login", *why);
  AccountChange change;
  // Only fields present in the request enter change; absent ones keep their stored values.
  if (common::Given(args, "name")) {
    std::string name = args.FirstString("name");
    // The 64 limit is in code points, not bytes.
    if (CodePoints(name) > 64) BadField("name", "显示名最多64个字符");
    change.name = std::move(name);
  }
  if (common::Given(args, "role")) {
    auto role = base::RoleFrom(args.FirstString("role"));
    if (!role) BadField("role", "角色须为 viewer、ranger 或 admin");
    change.role = *role;
  }
  if (common::Given(args, "disabled")) {
    const std::string d = args.FirstString("disabled");
    if (d != "0" && d != "1") BadField("disabled", "须为0或1");
    change.disabled = d == "1";
  }
  std::string pass;
  if (common::Given(args, "pass")) {
    pass = args.FirstString("pass");
    if (auto why = PasswordProblem(login, pass)) BadField("pass", *why);
    // Hashed before the transaction: a transaction never waits for a hash slot.
    change.pass_hash = HashInSlot(w, pass);
  }
  bool created = false;
  AuditEntry entry{caller.uid, std::string(base::RoleName(caller.role)), ClientOf(clients, r), "account_update", login,
                   ChangedFields(args)};
  if (change.pass_hash) entry.detail["pass_changed"] = true;  // that it changed, never the password
  sqlet::Begin(base::DB(), [&](sqlet::Tx& tx) {
    // Locking the row keeps a concurrent save of the same login from slipping in between this read
    // and the update.
    std::optional<Account> a = FindAccount(tx, login, /*lock=*/true);
    if (!a) {
      // Thrown inside the transaction, so it is rolled back and nothing is written.
      if (!change.pass_hash) BadField("pass", "新建账号须设置密码");
      Account fresh;
      fresh.login = login;
      // A new account defaults to its login as name, the viewer role and enabled.
      fresh.name = change.name.value_or(login);
      fresh.role = change.role.value_or(base::Role::kViewer);
      fresh.pass_hash = *change.pass_hash;
      fresh.disabled = change.disabled.value_or(false);
      InsertAccount(tx, fresh);
      created = true;
      entry.action = "account_create";
      WriteAudit(tx, entry);
      return;
    }
    UpdateAccount(tx, a->id, change);
    WriteAudit(tx, entry);
  });
  // Sessions change only after the commit, so a failed save leaves them as they were.
  if (!created) {
    // The account's sessions follow at once here, elsewhere within the recheck period.
    if (change.disabled.value_or(false) || change.pass_hash) {
      base::Tokens().EndSessionsOf(login);
    } else if (change.role) {
      base::Tokens().SetRoleOf(login, *change.role);
    }
  }
  common::ReplyOK(nullptr);
}

}  // namespace

std::optional<std::string> LoginProblem(const std::string& login, const ConfiguredLogin& configured) {
  // The length is in bytes, which equals characters since only ASCII is accepted below.
  if (login.empty() || login.size() > 64) return "登录名须为1到64个字符";
  for (char c : login) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '@' || c == '-';
    if (!ok) return "登录名只能含字母、数字和 . _ @ -";
  }
  // A login equal to the configured user is refused even when valid otherwise.
  if (login == configured.user) return "登录名已被占用";
  return std::nullopt;
}

apiAccount::apiAccount() {
  base::InitOrDie(*this, "/api/ui/account",
                  {ruta::PurposeEntry("账号列表与维护"), base::TokenParam(), ruta::TextArg("login", "登录名", "POST"),
                   ruta::TextArg("name", "显示名", "POST"), ruta::TextArg("role", "角色 viewer/ranger/admin", "POST"),
                   ruta::TextArg("pass", "密码", "POST"), ruta::TextArg("disabled", "停用 0/1", "POST"),
                   base::PageParam(), base::LimitParam(), ruta::HelpParam()});
}

void apiAccount::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result& args) {
    if (r.method == "GET") List(args);
    Save(w, r, args, settings, clients);
  });
}

apiPassword::apiPassword() {
  base::InitOrDie(*this, "/api/ui/password",
                  {ruta::PurposeEntry("修改本人密码"), base::TokenParam(), ruta::TextArg("old", "原密码", "POST"),
                   ruta::TextArg("new", "新密码", "POST"), ruta::HelpParam()});
}

void apiPassword::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result& args) {
    const base::RequestTokenOf token = base::RequestToken(args, r);
    const base::tokInfo caller = base::chkToken(token.token);
    // The configured login's password lives in the configuration.
    if (caller.uid == settings.configured.user) throw ruta::HttpReply{403, nullptr, "权限不足", 403};
    const std::string client = ClientOf(clients, r);
    // The throttle is keyed by the caller's login and the counting key of the client's address.
    const std::string counted = CountingKey(client);
    const LoginThrottle throttle(clock);
    // A wrong old password counts as a failed login, so this is no way around the throttle.
    if (int64_t wait = throttle.Wait(base::DB(), caller.uid, counted); wait > 0) {
      kelog::Log("password change refused: {{login}} from {{addr}}", {"login", caller.uid, "addr", client});
      w.Header().Set("Retry-After", std::to_string(wait));
      throw ruta::HttpReply{429, wait, "尝试次数过多，请稍后再试", 429};
    }
    const std::string old_pass = args.FirstString("old");
    const std::string new_pass = args.FirstString("new");
    std::optional<Account> a = FindAccount(base::DB(), caller.uid);
    // A token whose login has no account row gets 403.
    if (!a) throw ruta::HttpReply{403, nullptr, "权限不足", 403};
    bool ok = false;
    if (!LoginSlots().Run([&] { ok = VerifyPassword(a->pass_hash, old_pass); })) Busy(w);
    if (!ok) {
      kelog::Log("password change failed: {{login}} from {{addr}}", {"login", caller.uid, "addr", client});
      // Each wrong old password adds a failure to the pair, which ten such failures lock.
      throttle.Failed(base::DB(), caller.uid, counted);
      throw ruta::HttpReply{403, nullptr, "原密码错误"};
    }
    // The new password is judged only after the old one verified, so a wrong old password always
    // answers 原密码错误 first.
    if (auto why = PasswordProblem(caller.uid, new_pass)) BadField("new", *why);
    AccountChange change;
    // Hashed before the transaction, as in Save, so the transaction never waits for a slot.
    change.pass_hash = HashInSlot(w, new_pass);
    sqlet::Begin(base::DB(), [&](sqlet::Tx& tx) {
      UpdateAccount(tx, a->id, change);
      WriteAudit(tx, AuditEntry{caller.uid, std::string(base::RoleName(caller.role)), client, "password_change",
                                caller.uid, {}});
    });
    // Ends every session of the caller except the one whose token made this request.
    base::Tokens().EndSessionsOf(caller.uid, token.token);
    common::ReplyOK(nullptr);
  });
}

apiLogout::apiLogout() {
  base::InitOrDie(*this, "/api/logout", {ruta::PurposeEntry("退出登录"), base::TokenParam(), ruta::HelpParam()});
}

void apiLogout::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result& args) {
    const base::RequestTokenOf token = base::RequestToken(args, r);
    const base::tokInfo caller = base::chkToken(token.token);
    // Revoked before the audit write, so a failed write cannot undo the logout.
    base::Tokens().Revoke(token.token);
    // The logout holds whether or not its row is written.
    try {
      WriteAudit(base::DB(), AuditEntry{caller.uid, std::string(base::RoleName(caller.role)), ClientOf(clients, r),
                                        "logout", caller.uid, {}});
    } catch (const std::exception& e) {
      kelog::Log("audit: logout of {{login}} not written: {{error}}", {"login", caller.uid, "error", e.what()});
    }
    common::ReplyOK(nullptr);
  });
}

apiAudit::apiAudit() {
  base::InitOrDie(*this, "/api/ui/audit",
                  {ruta::PurposeEntry("审计日志"), base::TokenParam(), ruta::TextArg("login", "登录名"),
                   ruta::TextArg("action", "动作"), ruta::TextArg("from", "起始时间 YYYY-MM-DD HH:MM:SS"),
                   ruta::TextArg("to", "截止时间 YYYY-MM-DD HH:MM:SS"), base::PageParam(), base::LimitParam(),
                   ruta::HelpParam()});
}

void apiAudit::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result& args) {
    AuditFilter f{args.FirstString("login"), args.FirstString("action"), args.FirstString("from"),
                  args.FirstString("to")};
    for (auto [name, value] : {std::pair<const char*, const std::string*>{"from", &f.from}, {"to", &f.to}}) {
      // An empty bound means no limit. Any other value must be 19 characters and parse as a local
      // time; a wrong length fails before parsing.
      if (!value->empty() && (value->size() != 19 || !sys::ParseLocalDateTime(*value))) {
        BadField(name, "须为本地时间 YYYY-MM-DD HH:MM:SS");
      }
    }
    const common::PageWindow page = common::ListPage(args);
    boost::json::object data;
    // total and list use the same filter, so total is the count behind every page.
    data["total"] = CountAudit(base::DB(), f);
    data["list"] = ListAudit(base::DB(), f, page.offset, page.limit);
    common::ReplyOK(std::move(data));
  });
}

}  // namespace accounts

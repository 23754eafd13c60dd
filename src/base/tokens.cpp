#include "base/tokens.h"

#include <algorithm>

#include "holdra/cache.h"
#include "kelog/error.h"
#include "ruta/error.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"

namespace base {

namespace {
constexpr int64_t kTokenTtlSec = 7200;
constexpr int64_t kExpirySec = 2592000;  // announced lifetime: 30 days
// Logins kept back while the database is down; the cache holds no more tokens than this.
constexpr size_t kMaxUnstored = 1024;
// Expired rows deleted per statement of a pass; the pass repeats it while batches are full.
constexpr int kDeleteBatch = 500;
constexpr int kDeleteRounds = 20;

std::unique_ptr<TokenStore> g_store;  // set once before serving

// Only this form can ever have been issued; anything else is unknown without asking the
// database.
bool TokenShaped(const std::string& token) {
  if (token.size() != 32) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
}  // namespace

std::string_view RoleName(Role role) {
  switch (role) {
    case Role::kViewer: return "viewer";
    case Role::kRanger: return "ranger";
    case Role::kAdmin: return "admin";
  }
  return "viewer";
}

std::optional<Role> RoleFrom(std::string_view name) {
  for (Role r : {Role::kViewer, Role::kRanger, Role::kAdmin}) {
    if (RoleName(r) == name) return r;
  }
  return std::nullopt;
}

TokenStore::TokenStore(sys::Clock* clock, bool housekeeping, sqlet::Pool* pool)
    : clock_(clock), pool_(pool), cache_(std::make_unique<holdra::Cache>(holdra::Option{}, clock, housekeeping)) {}

TokenStore::~TokenStore() = default;

NewToken TokenStore::Issue(const std::string& uid, const std::string& usr, const std::string& app, Role role) {
  // The text is the caller's answer (the reply shows it), so it names only what was sent.
  if (!AcceptedApp(app)) throw ruta::CallerError("unknown app '" + app + "'");
  const int64_t now_ms = clock_->NowMs();
  const int64_t now = now_ms / 1000;
  NewToken t;
  t.expire = now + kExpirySec;
  t.token = sys::NewToken();
  tokInfo info{uid, usr, t.expire, role, (now + kTokenTtlSec) * 1000, now_ms};
  cache_->Set(t.token, info, std::chrono::seconds(kTokenTtlSec));
  if (!pool_) return t;
  Op op;
  op.kind = Op::kStore;
  op.row = Row{sys::Sha256Hex(t.token), info, now + kTokenTtlSec};
  // The login works on this instance now; the row follows when the database is back.
  ApplyOrKeep(std::move(op));
  return t;
}

void TokenStore::Apply(const Op& op) {
  switch (op.kind) {
    case Op::kStore:
      // A rerun after a commit whose answer was lost finds the row and leaves it. The pool
      // reruns a statement that lost a conflict.
      pool_->Exec(
          "INSERT INTO login_session (token_hash, uid, usr, expires, role) VALUES (?,?,?,?,?) "
          "ON DUPLICATE KEY UPDATE token_hash = token_hash",
          {op.row.hash, op.row.info.uid, op.row.info.usr, op.row.ends, std::string(RoleName(op.row.info.role))});
      return;
    case Op::kDelete:
      pool_->Exec("DELETE FROM login_session WHERE token_hash = ?", {op.row.hash});
      return;
    case Op::kEndUser:
      pool_->Exec("DELETE FROM login_session WHERE uid = ? AND token_hash <> ?", {op.uid, op.keep});
      return;
    case Op::kSetRole:
      pool_->Exec("UPDATE login_session SET role = ? WHERE uid = ?", {std::string(RoleName(op.role)), op.uid});
      return;
  }
}

void TokenStore::ApplyOrKeep(Op op) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Behind writes kept back, a new one waits its turn: applied now it could be undone by an
    // older one replayed later (a logout before the kept-back login of the same token).
    if (!kept_.empty()) {
      kept_.push_back(std::move(op));
      if (kept_.size() > kMaxUnstored) {
        // Drop the oldest login first: it only costs that token on the other instances. A
        // revocation is dropped only when nothing but revocations is kept.
        auto it = std::find_if(kept_.begin(), kept_.end(), [](const Op& o) { return o.kind == Op::kStore; });
        kept_.erase(it != kept_.end() ? it : kept_.begin());
      }
      return;
    }
  }
  try {
    Apply(op);
  } catch (const std::exception&) {
    std::lock_guard<std::mutex> lock(mu_);
    kept_.push_back(std::move(op));
    if (kept_.size() > kMaxUnstored) kept_.pop_front();
  }
}

bool TokenStore::KeptBack(const std::string& hash) const {
  for (const Op& op : kept_) {
    if (op.kind == Op::kStore && op.row.hash == hash) return true;
  }
  return false;
}

bool TokenStore::RecheckDue(const tokInfo& info, int64_t now_ms) const {
  if (!pool_ || info.uid.empty()) return false;
  if (now_ms - info.checked_ms >= kRecheckMs) return true;
  auto it = changed_.find(info.uid);
  return it != changed_.end() && it->second >= info.checked_ms;
}

std::optional<tokInfo> TokenStore::Recheck(const std::string& token, tokInfo info) {
  const int64_t now_ms = clock_->NowMs();
  const std::string hash = sys::Sha256Hex(token);
  std::optional<sqlet::Record> r;
  try {
    r = pool_->QueryRow("SELECT usr, role FROM login_session WHERE token_hash = ?", {hash});
  } catch (const std::exception&) {
    // Database down: nothing can be revoked now either; the token stays as it was and is read
    // again a full period later, not at every request.
    info.checked_ms = now_ms;
    cache_->Set(token, info, std::chrono::milliseconds(std::max<int64_t>(info.ends_ms - now_ms, 1)));
    return info;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A row still kept back is not gone: the token stays as it was.
    if (!r && !KeptBack(hash)) {
      // Ended elsewhere: ended here too, for the rest of its life.
      cache_->Set(token, tokInfo{}, std::chrono::milliseconds(std::max<int64_t>(info.ends_ms - now_ms, 1)));
      return std::nullopt;
    }
  }
  if (r) {
    info.usr = r->Str("usr");
    if (auto role = RoleFrom(r->Str("role"))) info.role = *role;
  }
  info.checked_ms = now_ms;
  cache_->Set(token, info, std::chrono::milliseconds(std::max<int64_t>(info.ends_ms - now_ms, 1)));
  return info;
}

std::optional<tokInfo> TokenStore::Find(const std::string& token) {
  if (auto v = cache_->Get(token)) {
    const tokInfo* info = std::any_cast<tokInfo>(&*v);
    if (!info || info->uid.empty()) return std::nullopt;
    bool due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      due = RecheckDue(*info, clock_->NowMs());
    }
    if (due) return Recheck(token, *info);
    return *info;
  }
  if (!pool_ || !TokenShaped(token)) return std::nullopt;
  auto r = pool_->QueryRow("SELECT uid, usr, expires, role FROM login_session WHERE token_hash = ?",
                           {sys::Sha256Hex(token)});
  if (!r) return std::nullopt;
  const int64_t ends = r->Int("expires");
  const int64_t now_ms = clock_->NowMs();
  // Past its life the token is unknown, as on the instance that issued it, whose cache
  // entry is gone by then.
  if (now_ms >= ends * 1000) return std::nullopt;
  // A role this release does not know grants nothing beyond reading.
  const Role role = RoleFrom(r->Str("role")).value_or(Role::kViewer);
  tokInfo info{r->Str("uid"), r->Str("usr"), ends - kTokenTtlSec + kExpirySec, role, ends * 1000, now_ms};
  cache_->Set(token, info, std::chrono::milliseconds(ends * 1000 - now_ms));
  return info;
}

tokInfo TokenStore::Check(const std::string& token) {
  std::optional<tokInfo> info = Find(token);
  if (!info || info->uid.empty()) throw ruta::HttpReply{401, "0", "session not found"};
  if (clock_->NowSec() < info->exp) return *info;
  throw ruta::HttpReply{401, boost::json::string(std::to_string(info->exp)), "token expired"};
}

std::string TokenStore::User(const std::string& token) {
  std::optional<tokInfo> info = Find(token);
  if (!info || clock_->NowSec() >= info->exp) return "";
  return info->uid;
}

void TokenStore::Revoke(const std::string& token) {
  const int64_t now_ms = clock_->NowMs();
  if (auto v = cache_->Get(token)) {
    if (const tokInfo* info = std::any_cast<tokInfo>(&*v)) {
      cache_->Set(token, tokInfo{}, std::chrono::milliseconds(std::max<int64_t>(info->ends_ms - now_ms, 1)));
    }
  }
  if (!pool_) return;
  Op op;
  op.kind = Op::kDelete;
  op.row.hash = sys::Sha256Hex(token);
  ApplyOrKeep(std::move(op));
}

void TokenStore::EndSessionsOf(const std::string& uid, const std::string& keep) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    changed_[uid] = clock_->NowMs();
  }
  if (!pool_) return;
  Op op;
  op.kind = Op::kEndUser;
  op.uid = uid;
  op.keep = keep.empty() ? std::string() : sys::Sha256Hex(keep);
  ApplyOrKeep(std::move(op));
}

void TokenStore::SetRoleOf(const std::string& uid, Role role) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    changed_[uid] = clock_->NowMs();
  }
  if (!pool_) return;
  Op op;
  op.kind = Op::kSetRole;
  op.uid = uid;
  op.role = role;
  ApplyOrKeep(std::move(op));
}

bool TokenStore::Held(const std::string& token) {
  auto v = cache_->Get(token);
  if (!v) return false;
  const tokInfo* info = std::any_cast<tokInfo>(&*v);
  if (!info) return true;
  std::lock_guard<std::mutex> lock(mu_);
  return !RecheckDue(*info, clock_->NowMs());
}

void TokenStore::ExpireCache() { cache_->ExpirePass(); }

size_t TokenStore::Unstored() const {
  std::lock_guard<std::mutex> lock(mu_);
  return kept_.size();
}

SessionPass TokenStore::TablePass() {
  SessionPass out;
  if (!pool_) return out;
  const int64_t now = clock_->NowSec();
  for (;;) {
    Op op;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A login older than its life needs no row any more.
      while (!kept_.empty() && kept_.front().kind == Op::kStore && kept_.front().row.ends <= now) kept_.pop_front();
      if (kept_.empty()) break;
      op = kept_.front();
    }
    Apply(op);  // raises: the write stays kept back
    std::lock_guard<std::mutex> lock(mu_);
    if (!kept_.empty() && kept_.front().kind == op.kind && kept_.front().row.hash == op.row.hash &&
        kept_.front().uid == op.uid)
      kept_.pop_front();
    if (op.kind == Op::kStore) ++out.stored;
  }
  {
    // Marks older than any cached token's last read are of no use any more.
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t now_ms = clock_->NowMs();
    std::erase_if(changed_, [&](const auto& kv) { return now_ms - kv.second > kTokenTtlSec * 1000; });
  }
  for (int round = 0; round < kDeleteRounds; ++round) {
    const int64_t n =
        pool_->Exec("DELETE FROM login_session WHERE expires <= ? ORDER BY expires LIMIT " + std::to_string(kDeleteBatch),
                    {now})
            .rows_affected;
    out.removed += n;
    if (n < kDeleteBatch) break;
  }
  return out;
}

void InitTokens(sys::Clock* clock, bool housekeeping) { g_store = std::make_unique<TokenStore>(clock, housekeeping); }

void AttachSessionTable(sqlet::Pool* pool) { Tokens().AttachTable(pool); }

TokenStore& Tokens() {
  if (!g_store) throw kelog::Error("token store not initialised");
  return *g_store;
}

bool AcceptedApp(const std::string& app) { return app == "admin" || app == "web" || app == "*"; }

NewToken genToken(const std::string& uid, const std::string& usr, const std::string& app, Role role) {
  return Tokens().Issue(uid, usr, app, role);
}

tokInfo chkToken(const std::string& token) {
  if (!g_store) throw ruta::HttpReply{401, "0", "session not found"};
  return g_store->Check(token);
}

std::string TokenUser(const std::string& token) { return g_store ? g_store->User(token) : ""; }

bool TokenHeld(const std::string& token) { return g_store && g_store->Held(token); }

void ExpireTokensNow() {
  if (g_store) g_store->ExpireCache();
}

SessionPass SessionTablePass() { return g_store ? g_store->TablePass() : SessionPass{}; }

}  // namespace base

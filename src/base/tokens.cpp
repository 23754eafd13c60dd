#include "base/tokens.h"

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

TokenStore::TokenStore(sys::Clock* clock, bool housekeeping, sqlet::Pool* pool)
    : clock_(clock), pool_(pool), cache_(std::make_unique<holdra::Cache>(holdra::Option{}, clock, housekeeping)) {}

TokenStore::~TokenStore() = default;

NewToken TokenStore::Issue(const std::string& uid, const std::string& usr, const std::string& app) {
  // The text is the caller's answer (the reply shows it), so it names only what was sent.
  if (!AcceptedApp(app)) throw ruta::CallerError("unknown app '" + app + "'");
  const int64_t now = clock_->NowSec();
  NewToken t;
  t.expire = now + kExpirySec;
  t.token = sys::NewToken();
  tokInfo info{uid, usr, t.expire};
  cache_->Set(t.token, info, std::chrono::seconds(kTokenTtlSec));
  if (!pool_) return t;
  Row row{sys::Sha256Hex(t.token), info, now + kTokenTtlSec};
  try {
    Store(row);
  } catch (const std::exception&) {
    // The login works on this instance now; the row follows when the database is back.
    std::lock_guard<std::mutex> lock(mu_);
    unstored_.push_back(std::move(row));
    if (unstored_.size() > kMaxUnstored) unstored_.pop_front();
  }
  return t;
}

void TokenStore::Store(const Row& row) {
  // A rerun after a commit whose answer was lost finds the row and leaves it. The pool
  // reruns a statement that lost a conflict.
  pool_->Exec(
      "INSERT INTO login_session (token_hash, uid, usr, expires) VALUES (?,?,?,?) "
      "ON DUPLICATE KEY UPDATE token_hash = token_hash",
      {row.hash, row.info.uid, row.info.usr, row.ends});
}

std::optional<tokInfo> TokenStore::Find(const std::string& token) {
  if (auto v = cache_->Get(token)) {
    if (const tokInfo* info = std::any_cast<tokInfo>(&*v)) return *info;
    return std::nullopt;
  }
  if (!pool_ || !TokenShaped(token)) return std::nullopt;
  auto r = pool_->QueryRow("SELECT uid, usr, expires FROM login_session WHERE token_hash = ?", {sys::Sha256Hex(token)});
  if (!r) return std::nullopt;
  const int64_t ends = r->Int("expires");
  const int64_t now_ms = clock_->NowMs();
  // Past its life the token is unknown, as on the instance that issued it, whose cache
  // entry is gone by then.
  if (now_ms >= ends * 1000) return std::nullopt;
  tokInfo info{r->Str("uid"), r->Str("usr"), ends - kTokenTtlSec + kExpirySec};
  cache_->Set(token, info, std::chrono::milliseconds(ends * 1000 - now_ms));
  return info;
}

void TokenStore::Check(const std::string& token) {
  std::optional<tokInfo> info = Find(token);
  if (!info || info->uid.empty()) throw ruta::HttpReply{401, "0", "session not found"};
  if (clock_->NowSec() < info->exp) return;
  throw ruta::HttpReply{401, boost::json::string(std::to_string(info->exp)), "token expired"};
}

std::string TokenStore::User(const std::string& token) {
  std::optional<tokInfo> info = Find(token);
  if (!info || clock_->NowSec() >= info->exp) return "";
  return info->uid;
}

bool TokenStore::Held(const std::string& token) { return cache_->Get(token).has_value(); }

void TokenStore::ExpireCache() { cache_->ExpirePass(); }

size_t TokenStore::Unstored() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unstored_.size();
}

SessionPass TokenStore::TablePass() {
  SessionPass out;
  if (!pool_) return out;
  const int64_t now = clock_->NowSec();
  for (;;) {
    Row row;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A login older than its life needs no row any more.
      while (!unstored_.empty() && unstored_.front().ends <= now) unstored_.pop_front();
      if (unstored_.empty()) break;
      row = unstored_.front();
    }
    Store(row);  // raises: the row stays kept back
    std::lock_guard<std::mutex> lock(mu_);
    if (!unstored_.empty() && unstored_.front().hash == row.hash) unstored_.pop_front();
    ++out.stored;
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

NewToken genToken(const std::string& uid, const std::string& usr, const std::string& app) {
  return Tokens().Issue(uid, usr, app);
}

void chkToken(const std::string& token) {
  if (!g_store) throw ruta::HttpReply{401, "0", "session not found"};
  g_store->Check(token);
}

std::string TokenUser(const std::string& token) { return g_store ? g_store->User(token) : ""; }

bool TokenHeld(const std::string& token) { return g_store && g_store->Held(token); }

void ExpireTokensNow() {
  if (g_store) g_store->ExpireCache();
}

SessionPass SessionTablePass() { return g_store ? g_store->TablePass() : SessionPass{}; }

}  // namespace base

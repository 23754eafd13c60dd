// Access tokens: a login (the configured one or an account's) exchanged for random tokens.
// Every token lives in an in-memory cache of the instance that issued it and, once a database
// is attached, as a row of `login_session` (the SHA-256 of the token, never the token; the
// login name and the role it acts with), so that every instance on the same database accepts
// it, and a logout or a revocation on one instance reaches the others.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sys/clock.h"

namespace holdra {
class Cache;
}
namespace sqlet {
class Pool;
}

namespace base {

// What a session may do, least first. Stored by name ("viewer", "ranger", "admin").
enum class Role { kViewer = 1, kRanger = 2, kAdmin = 3 };
std::string_view RoleName(Role role);
// The role of a name; none for any other text.
std::optional<Role> RoleFrom(std::string_view name);

struct tokInfo {
  std::string uid;  // login name; empty: the session was ended on this instance
  std::string usr;  // display name
  int64_t exp = 0;  // expiry, Unix seconds
  Role role = Role::kAdmin;
  int64_t ends_ms = 0;     // end of the token's life (7200 s after its login), Unix ms
  int64_t checked_ms = 0;  // when this instance last read it from the session table, Unix ms
};

struct NewToken {
  std::string token;
  int64_t expire = 0;  // Unix seconds
};

// What one housekeeping pass of the session table did.
struct SessionPass {
  int64_t stored = 0;   // logins written that the table had missed
  int64_t removed = 0;  // expired rows deleted
};

// The tokens of one instance. Thread-safe.
//
// A token is valid for 7200 s after its login, however often it is used, unless its session
// is ended first (logout, or its account disabled or its password changed). The instance
// that issued it finds it in its cache; another instance misses its cache, finds the row
// and caches it for the rest of its life. A cached token is read again from its row when
// kRecheck has passed since it was last read: a row that is gone ends it, the row's role
// replaces the cached one. So an ending or a role change made on one instance holds at once
// there and within kRecheck on every other. Outages:
// - Database down at login: the login still succeeds and the token works on this instance;
//   the row is kept back and written by the next SessionTablePass, after which every
//   instance accepts it. If the process dies first the token is gone (as after a restart).
// - Database down at a logout or revocation: it holds at once on this instance and is kept
//   back like a login, in order, so that it wins over a kept-back login of the same token.
// - Database down at a recheck: the cached token stays as it was (nothing can be revoked
//   then either) and is read again kRecheck later.
// - Database down at a lookup that missed the cache: the failure is raised as it is (the
//   endpoint answers as for any database fault); an unknown token is never accepted.
class TokenStore {
 public:
  // clock is borrowed. pool may be null: tokens then live in this process only. Starts the
  // cache's housekeeping thread when housekeeping is set (tests run the passes by hand).
  TokenStore(sys::Clock* clock, bool housekeeping, sqlet::Pool* pool = nullptr);
  ~TokenStore();
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // Attaches the session table. REQUIRES: before the store is shared between threads.
  void AttachTable(sqlet::Pool* pool) { pool_ = pool; }

  // How long a cached token goes without being read again from its row.
  static constexpr int64_t kRecheckMs = 30000;

  // genToken, chkToken and TokenUser below. Check returns the session.
  NewToken Issue(const std::string& uid, const std::string& usr, const std::string& app, Role role = Role::kAdmin);
  tokInfo Check(const std::string& token);
  std::string User(const std::string& token);

  // Ends the token's session (logout): at once here, on the other instances at their next
  // recheck. Raises nothing: a database failure keeps the deletion back.
  void Revoke(const std::string& token);
  // Ends every session of the login but the one of keep (may be empty), or sets their role
  // (role given). Here at once, elsewhere at the next recheck; kept back on a database failure.
  void EndSessionsOf(const std::string& uid, const std::string& keep = "");
  void SetRoleOf(const std::string& uid, Role role);

  // Whether this instance's cache holds the token (valid or not) and needs no recheck: a
  // Check of it then needs no database. Never blocks on the database.
  bool Held(const std::string& token);

  // One expiry pass of the cache.
  void ExpireCache();
  // Writes the rows kept back while the database was down (logins, logouts, revocations, in
  // the order they happened), then deletes rows whose life has ended (a bounded batch per
  // pass; idempotent, so every instance may run it). Raises on a database failure; what was
  // not written stays kept back for the next pass.
  SessionPass TablePass();
  // Writes to the session table still kept back.
  size_t Unstored() const;

 private:
  struct Row {
    std::string hash;
    tokInfo info;
    int64_t ends = 0;  // Unix seconds when the token stops being valid
  };
  // A write to the session table.
  struct Op {
    enum Kind { kStore, kDelete, kEndUser, kSetRole } kind = kStore;
    Row row;               // kStore; kDelete: row.hash
    std::string uid;       // kEndUser, kSetRole
    std::string keep;      // kEndUser: hash of the token that stays
    Role role = Role::kAdmin;  // kSetRole
  };
  void Apply(const Op& op);
  // Applies op now, or keeps it back when the database fails. REQUIRES: mu_ not held.
  void ApplyOrKeep(Op op);
  // The token's entry: from the cache (read again from the table when a recheck is due), or
  // from the table (then cached). none when unknown, ended or past its life.
  std::optional<tokInfo> Find(const std::string& token);
  // Reads the cached entry's row again. REQUIRES: mu_ not held.
  std::optional<tokInfo> Recheck(const std::string& token, tokInfo info);
  bool RecheckDue(const tokInfo& info, int64_t now_ms) const;  // REQUIRES: mu_ held
  bool KeptBack(const std::string& hash) const;                // REQUIRES: mu_ held

  sys::Clock* clock_;
  sqlet::Pool* pool_;
  std::unique_ptr<holdra::Cache> cache_;
  mutable std::mutex mu_;
  std::deque<Op> kept_;  // guarded by mu_: writes kept back, oldest first
  // Guarded by mu_: login -> when its sessions were last ended or changed here (Unix ms); a
  // cached token of that login read before then is read again at its next use.
  std::map<std::string, int64_t> changed_;
};

// Creates the process-wide token store (cache capacity 1024, least recently used first),
// without a session table. Called once while the process starts, before serving. clock is
// borrowed; tests pass a fake one and may call it again.
void InitTokens(sys::Clock* clock = &sys::RealClock(), bool housekeeping = true);
// Attaches the session table to the process-wide store. REQUIRES: before serving.
void AttachSessionTable(sqlet::Pool* pool);
// The process-wide store. REQUIRES: InitTokens ran.
TokenStore& Tokens();

// Whether an application name is accepted: "admin", "web", or "*".
bool AcceptedApp(const std::string& app);

// Draws a new token for the login and stores it for 7200 s. Raises kelog::Error
// "unknown app '<app>'" for an application name that is not accepted.
NewToken genToken(const std::string& uid, const std::string& usr, const std::string& app, Role role = Role::kAdmin);

// Returns the session when the token is valid; otherwise throws ruta::HttpReply 401 (data "0"
// for an unknown or ended token or one past its 7200 s, the expiry in Unix seconds as text for
// an expired one). A database failure while looking up a token this instance does not hold
// raises.
tokInfo chkToken(const std::string& token);

// The login name a valid token was issued to; "" for an unknown or expired token.
std::string TokenUser(const std::string& token);

// Whether the process-wide store's cache holds the token (see TokenStore::Held).
bool TokenHeld(const std::string& token);

// Runs one expiry pass of the token cache now (tests).
void ExpireTokensNow();

// One housekeeping pass of the session table of the process-wide store.
SessionPass SessionTablePass();

}  // namespace base

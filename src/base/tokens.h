// Access tokens: one login from the configuration exchanged for random tokens. Every token
// lives in an in-memory cache of the instance that issued it and, once a database is
// attached, as a row of `login_session` (the SHA-256 of the token, never the token), so
// that every instance on the same database accepts it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sys/clock.h"

namespace holdra {
class Cache;
}
namespace sqlet {
class Pool;
}

namespace base {

struct tokInfo {
  std::string uid;  // login name
  std::string usr;  // display name
  int64_t exp = 0;  // expiry, Unix seconds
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
// A token is valid for 7200 s after its login, however often it is used. The instance
// that issued it finds it in its cache; another instance misses its cache, finds the row
// and caches it for the rest of its life. Outages:
// - Database down at login: the login still succeeds and the token works on this instance;
//   the row is kept back and written by the next SessionTablePass, after which every
//   instance accepts it. If the process dies first the token is gone (as after a restart).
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

  // genToken, chkToken and TokenUser below.
  NewToken Issue(const std::string& uid, const std::string& usr, const std::string& app);
  void Check(const std::string& token);
  std::string User(const std::string& token);

  // Whether this instance's cache holds the token (valid or not): a Check of it then needs
  // no database. Never blocks on the database.
  bool Held(const std::string& token);

  // One expiry pass of the cache.
  void ExpireCache();
  // Writes the rows kept back while the database was down, then deletes rows whose life
  // has ended (a bounded batch per pass; idempotent, so every instance may run it). Raises
  // on a database failure; what was not written stays kept back for the next pass.
  SessionPass TablePass();
  // Logins whose row is still to be written.
  size_t Unstored() const;

 private:
  struct Row {
    std::string hash;
    tokInfo info;
    int64_t ends = 0;  // Unix seconds when the token stops being valid
  };
  void Store(const Row& row);
  // The token's entry: from the cache, or from the table (then cached). nullptr when
  // unknown or past its life.
  std::optional<tokInfo> Find(const std::string& token);

  sys::Clock* clock_;
  sqlet::Pool* pool_;
  std::unique_ptr<holdra::Cache> cache_;
  mutable std::mutex mu_;
  std::deque<Row> unstored_;  // guarded by mu_: oldest first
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
NewToken genToken(const std::string& uid, const std::string& usr, const std::string& app);

// Returns when the token is valid; otherwise throws ruta::HttpReply 401 (data "0" for an
// unknown token or one past its 7200 s, the expiry in Unix seconds as text for an expired
// one). A database failure while looking up a token this instance does not hold raises.
void chkToken(const std::string& token);

// The login name a valid token was issued to; "" for an unknown or expired token.
std::string TokenUser(const std::string& token);

// Whether the process-wide store's cache holds the token (see TokenStore::Held).
bool TokenHeld(const std::string& token);

// Runs one expiry pass of the token cache now (tests).
void ExpireTokensNow();

// One housekeeping pass of the session table of the process-wide store.
SessionPass SessionTablePass();

}  // namespace base

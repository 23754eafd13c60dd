// Internal: one Connector/C connection and the statement primitives shared by the pool,
// transactions and cursors. Not part of the library's public interface.
#pragma once

#include <mysql.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sqlet/interpolate.h"
#include "sqlet/operator.h"
#include "sqlet/pool.h"

namespace sqlet::detail {

// One connection. Used by one thread at a time: the pool hands a Session to a single
// owner (a statement call, a cursor, or a transaction and its cursors).
struct Session {
  MYSQL* mysql = nullptr;
  bool broken = false;  // must not be used again; closed when handed back
  bool reused = false;  // taken from the idle list (it may have died while idle)
  bool in_tx = false;   // inside START TRANSACTION .. COMMIT/ROLLBACK
  MYSQL_RES* cursor = nullptr;  // the result being streamed, if any
  uint64_t cursor_serial = 0;   // bumped whenever a cursor opens or closes
};

// Escapes through mysql_real_escape_string on the session's own connection.
class SessionEscaper : public Escaper {
 public:
  explicit SessionEscaper(MYSQL* mysql) : mysql_(mysql) {}
  void AppendEscaped(std::string_view text, std::string* out) const override;
  bool NoBackslashEscapes() const override;

 private:
  MYSQL* mysql_;
};

// Raises the session's last error as a DriverError; marks the session broken when the
// error leaves the connection unusable.
[[noreturn]] void RaiseDriverError(Session& s);

// Interpolates and sends one statement. Raises on failure.
void Send(Session& s, std::string_view query, const Args& args);
Result ExecOn(Session& s, std::string_view query, const Args& args);
// Ends the open cursor, if any, reading and dropping its remaining rows. Never throws;
// marks the session broken when the connection fails meanwhile.
void CloseCursor(Session& s) noexcept;

struct RowsAccess {
  // Starts streaming the result of the statement just sent on s.
  static Rows Open(std::shared_ptr<Session> s);
};

struct ConnParams {
  std::string host;
  int port = 0;
  std::string user;
  std::string pass;
  std::string db;
};

// The pool's shared state. Thread-safe.
class PoolCore {
 public:
  PoolCore(ConnParams params, PoolOptions options);
  ~PoolCore();
  PoolCore(const PoolCore&) = delete;
  PoolCore& operator=(const PoolCore&) = delete;

  // A connection for the caller's exclusive use; it goes back to the pool when the last
  // shared_ptr to it is dropped. prefer_new opens a new connection rather than reusing
  // an idle one, unless max_open are already open. Raises when no connection can be
  // opened or none is free within acquire_timeout.
  static std::shared_ptr<Session> Acquire(const std::shared_ptr<PoolCore>& core, bool prefer_new = false);
  PoolStats Stats() const;

 private:
  void Release(Session* s) noexcept;
  // Opens and sets up a new connection. Raises DriverError on failure.
  MYSQL* Connect() const;

  const ConnParams params_;
  const PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable freed_;  // signalled when open_ drops or idle_ grows
  std::vector<Session*> idle_;     // guarded by mu_; most recently used last
  int open_ = 0;                   // guarded by mu_; sessions handed out, idle, or being opened
  int64_t waits_ = 0;              // guarded by mu_; Acquire calls that had to wait
};

// Closes the connection and frees the session. Never throws.
void Destroy(Session* s) noexcept;

}  // namespace sqlet::detail

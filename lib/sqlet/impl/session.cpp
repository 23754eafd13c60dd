/*
 * Wraps Connector/C connections for the pool. PoolCore::Acquire hands out a Session under a
 * shared_ptr whose deleter calls Release, which either puts the Session back on the idle list or
 * destroys it. open_ counts every session not yet destroyed and, like idle_, is guarded by mu_.
 * Statements go through Send, which interpolates arguments with the session's own escaper, and
 * ExecOn, which drains any result set. ErrorOf marks a session broken for codes IsConnectionLost
 * accepts, and Release closes broken sessions instead of keeping them.
 */
#include "impl/session.h"

#include <errmsg.h>
#include <poll.h>

#include <chrono>
#include <cstring>

#include "kelog/error.h"
#include "sqlet/errors.h"

namespace sqlet::detail {

namespace {

std::once_flag g_library_once;

// The library keeps process-wide state that must be set up once before connections are
// made from several threads.
void InitLibrary() {
  // If the initialisation throws, call_once leaves the flag unset, so the next pool constructed
  // tries again.
  std::call_once(g_library_once, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0) throw kelog::Error("sqlet: cannot initialise the MySQL client library");
  });
}

DriverError ErrorOf(Session& s) {
  unsigned code = mysql_errno(s.mysql);
  // A zero code means the library recorded no error, so a generic client error is reported instead
  // of Error 0.
  if (code == 0) return DriverError(CR_UNKNOWN_ERROR, "HY000", "unknown error");
  if (IsConnectionLost(code)) s.broken = true;
  return DriverError(code, mysql_sqlstate(s.mysql), mysql_error(s.mysql));
}

// An idle connection has nothing to read. If its socket is readable the server has
// closed it or sent a last error packet (killed, idle time-out, shutdown).
bool LooksAlive(MYSQL* m) {
  pollfd p{};
  p.fd = mysql_get_socket(m);
  p.events = POLLIN;
  if (p.fd < 0) return false;
  int rc = ::poll(&p, 1, 0);
  // With a zero timeout, poll reports only the current state. A result of 0 means nothing to read,
  // so the session counts as alive; readable data, a hang-up or a poll error all count as dead.
  return rc == 0;
}

}  // namespace

void SessionEscaper::AppendEscaped(std::string_view text, std::string* out) const {
  size_t at = out->size();
  // mysql_real_escape_string needs room for every byte doubled plus a terminator. The string is
  // trimmed to the written length afterwards.
  out->resize(at + 2 * text.size() + 1);
  unsigned long n = mysql_real_escape_string(mysql_, out->data() + at, text.data(), text.size());
  if (n == static_cast<unsigned long>(-1)) {
    out->resize(at);
    throw kelog::Error("sqlet: text cannot be escaped in the connection's character set");
  }
  out->resize(at + n);
}

bool SessionEscaper::NoBackslashEscapes() const {
  unsigned int status = 0;
  mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status);
  return (status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0;
}

void RaiseDriverError(Session& s) { throw ErrorOf(s); }

void Send(Session& s, std::string_view query, const Args& args) {
  // While a cursor streams a result, the connection cannot take another statement.
  if (s.cursor) throw kelog::Error("sqlet: a cursor is still open on this connection; close it first");
  std::string sql = Interpolate(query, args, SessionEscaper(s.mysql));
  if (mysql_real_query(s.mysql, sql.data(), sql.size()) != 0) RaiseDriverError(s);
}

Result ExecOn(Session& s, std::string_view query, const Args& args) {
  Send(s, query, args);
  Result r;
  // A nonzero field count means the statement produced columns, as a SELECT does. The affected-row
  // count and insert id are then not read.
  if (mysql_field_count(s.mysql) > 0) {
    // A statement with a result set: read and drop it so the connection is free again.
    MYSQL_RES* res = mysql_use_result(s.mysql);
    if (!res) RaiseDriverError(s);
    while (mysql_fetch_row(res) != nullptr) {
    }
    // mysql_fetch_row returns null both at the end and on error, so the error code tells the two
    // apart. The error is built before the result is freed.
    if (mysql_errno(s.mysql) != 0) {
      DriverError e = ErrorOf(s);
      mysql_free_result(res);
      throw e;
    }
    mysql_free_result(res);
    return r;
  }
  r.rows_affected = static_cast<int64_t>(mysql_affected_rows(s.mysql));
  r.last_insert_id = static_cast<int64_t>(mysql_insert_id(s.mysql));
  return r;
}

void CloseCursor(Session& s) noexcept {
  if (!s.cursor) return;
  mysql_free_result(s.cursor);  // reads and drops the rows not yet fetched
  s.cursor = nullptr;
  ++s.cursor_serial;
  // Freeing drains unread rows over the network, so a lost connection can show up here. Other
  // errors leave the session usable.
  if (unsigned code = mysql_errno(s.mysql); code != 0 && IsConnectionLost(code)) s.broken = true;
}

void Destroy(Session* s) noexcept {
  if (!s) return;
  if (s->cursor) mysql_free_result(s->cursor);
  if (s->mysql) mysql_close(s->mysql);
  delete s;
}

PoolCore::PoolCore(ConnParams params, PoolOptions options)
    : params_(std::move(params)), options_(options) {
  if (options_.max_open < 1) throw kelog::Error("sqlet: max_open must be at least 1");
  if (options_.max_idle < 0) throw kelog::Error("sqlet: max_idle must not be negative");
  InitLibrary();
}

PoolCore::~PoolCore() {
  // Handed-out sessions hold a reference to this core, so only idle ones are left.
  for (Session* s : idle_) Destroy(s);
}

MYSQL* PoolCore::Connect() const {
  MYSQL* m = mysql_init(nullptr);
  if (!m) throw kelog::Error("sqlet: out of memory for a new connection");
  unsigned connect_timeout = static_cast<unsigned>(options_.connect_timeout.count());
  unsigned read_timeout = static_cast<unsigned>(options_.read_timeout.count());
  unsigned write_timeout = static_cast<unsigned>(options_.write_timeout.count());
  my_bool no_reconnect = 0;
  unsigned tcp = MYSQL_PROTOCOL_TCP;
  unsigned no_local_infile = 0;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  // Automatic reconnection is off, so a dropped connection raises instead of going on in a new
  // server session without the transaction or the settings made here.
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &no_reconnect);
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &tcp);  // "localhost" too goes over TCP, not the socket file
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET time_zone='SYSTEM'");
  if (!mysql_real_connect(m, params_.host.c_str(), params_.user.c_str(), params_.pass.c_str(),
                          params_.db.empty() ? nullptr : params_.db.c_str(), static_cast<unsigned>(params_.port),
                          nullptr, CLIENT_FOUND_ROWS)) {
    // Built before mysql_close, since the code and text are read from m.
    DriverError e(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    mysql_close(m);
    throw e;
  }
  return m;
}

std::shared_ptr<Session> PoolCore::Acquire(const std::shared_ptr<PoolCore>& core, bool prefer_new) {
  PoolCore& c = *core;
  auto wrap = [&core](Session* s) { return std::shared_ptr<Session>(s, [core](Session* p) { core->Release(p); }); };
  const auto deadline = std::chrono::steady_clock::now() + c.options_.acquire_timeout;
  std::unique_lock lock(c.mu_);
  bool waited = false;
  for (;;) {
    const bool can_open = c.open_ < c.options_.max_open;
    // prefer_new with a free slot skips the idle list. Otherwise the most recently used idle
    // session is taken first.
    if (!c.idle_.empty() && !(prefer_new && can_open)) {
      Session* s = c.idle_.back();
      c.idle_.pop_back();
      // The liveness check and any close run without the lock, so socket work does not hold up
      // other callers.
      lock.unlock();
      if (LooksAlive(s->mysql)) return wrap(s);
      Destroy(s);
      lock.lock();
      --c.open_;
      continue;
    }
    if (can_open) {
      // Reserving the slot before unlocking keeps concurrent callers from opening more than
      // max_open.
      ++c.open_;
      lock.unlock();
      // Wrapped before connecting, so that Release gives the slot back should Connect raise.
      std::shared_ptr<Session> out = wrap(new Session);
      out->mysql = c.Connect();
      return out;
    }
    if (!waited) {
      waited = true;
      ++c.waits_;
    }
    // Release wakes this wait. The loop rechecks because another waiter may take the freed slot
    // first. With max_open 2, both sessions handed out and none idle, the call waits until one is
    // released or the deadline passes.
    if (!c.freed_.wait_until(lock, deadline,
                             [&c] { return !c.idle_.empty() || c.open_ < c.options_.max_open; })) {
      throw kelog::Error("sqlet: no database connection became free within " +
                         std::to_string(c.options_.acquire_timeout.count()) + " ms (" + std::to_string(c.open_) +
                         " open)");
    }
  }
}

void PoolCore::Release(Session* s) noexcept {
  if (s->cursor) CloseCursor(*s);
  // A transaction whose owner vanished without ending it: closing the connection makes
  // the server roll it back.
  if (s->in_tx) s->broken = true;
  bool keep = false;
  {
    std::lock_guard lock(mu_);
    // A session whose connect failed has no mysql handle and is never kept. With max_idle 0, every
    // released session is closed.
    if (!s->broken && s->mysql && idle_.size() < static_cast<size_t>(options_.max_idle)) {
      s->reused = true;
      idle_.push_back(s);
      keep = true;
    } else {
      --open_;
    }
  }
  // A closed session also frees a slot, so waiters are woken in both cases.
  freed_.notify_one();
  // Closing happens outside the lock because mysql_close may talk to the server.
  if (!keep) Destroy(s);
}

PoolStats PoolCore::Stats() const {
  std::lock_guard lock(mu_);
  return PoolStats{open_, static_cast<int>(idle_.size()), options_.max_open, waits_};
}

}  // namespace sqlet::detail

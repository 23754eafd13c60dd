// The process-wide pool of MariaDB Connector/C connections. Thread-safe: any number of
// threads may run statements on one Pool; each connection is used by one thread at a
// time.
//
// Sessions connect over TCP with CLIENT_FOUND_ROWS, character set utf8mb4, the
// time-outs of PoolOptions, automatic reconnect off (it would silently drop a
// transaction) and time_zone SYSTEM, so DATETIME and TIMESTAMP values are local time.
//
// Lost connections: an idle connection is checked before it is handed out, and one
// that the server closed meanwhile is dropped. A connection that fails with a
// connection-level error is discarded instead of going back to the pool. When a
// statement outside a transaction fails with "server has gone away" (2006) on a
// connection taken from the idle list, it is run once more on a new connection; a
// statement that may have reached the server ("lost connection during query", 2013)
// is never repeated, nor is anything inside a transaction.
//
// Conflicts: a statement run on the pool (not in a transaction) that fails with a deadlock
// or a cluster certification failure (1213) is rerun, a few times, after a short jittered
// pause (RetryOnConflict); the server rolled it back whole. A transaction is never rerun
// here: its owner reruns the whole body (BeginRetry).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "sqlet/operator.h"
#include "sqlet/tx.h"

namespace sqlet {

struct DSN;

namespace detail {
class PoolCore;
}

struct PoolOptions {
  int max_open = 64;  // connections in use plus idle; callers beyond it wait
  int max_idle = 8;   // idle connections kept for reuse
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds read_timeout{60};
  std::chrono::seconds write_timeout{60};
  // How long a caller waits for a connection when max_open are in use; then it raises.
  std::chrono::milliseconds acquire_timeout{60000};
};

struct PoolStats {
  int open = 0;  // connections in use, idle, or being opened
  int idle = 0;
  int max_open = 0;
  int64_t waits = 0;  // since the pool was made: callers that found max_open in use and waited
};

class Pool : public Operator {
 public:
  // Reads the connection fields of dsn (raising as DSN::String does when they are
  // invalid). Does not contact the server; the first statement does.
  explicit Pool(const DSN& dsn, PoolOptions options = {});
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Starts a transaction on one connection of the pool. See Tx and Begin.
  [[nodiscard]] Tx BeginTx();
  PoolStats Stats() const;

 protected:
  Result DoExec(std::string_view query, const Args& args) override;
  Rows DoQuery(std::string_view query, const Args& args) override;

 private:
  // Shared with every connection handed out, so cursors and transactions may outlive
  // the Pool object itself.
  std::shared_ptr<detail::PoolCore> core_;
};

}  // namespace sqlet

#include "sqlet/pool.h"

#include <errmsg.h>

#include "impl/session.h"
#include "sqlet/dsn.h"
#include "sqlet/errors.h"
#include "sqlet/retry.h"

namespace sqlet {

namespace {

// Runs fn on a pooled connection. When it fails with "server has gone away" on a
// connection that had been idle, the statement never reached the server, so it is run
// once more on a new connection. Only for work that is not part of a transaction.
template <typename Fn>
auto WithRetry(const std::shared_ptr<detail::PoolCore>& core, Fn fn) {
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<detail::Session> s = detail::PoolCore::Acquire(core, attempt > 0);
    try {
      return fn(s);
    } catch (const DriverError& e) {
      if (attempt == 0 && s->reused && e.code() == CR_SERVER_GONE_ERROR) continue;
      throw;
    }
  }
}

detail::ConnParams ParamsOf(const DSN& dsn) {
  detail::ConnParams p;
  p.user = dsn.EffectiveUser();  // raises for an invalid description
  p.host = dsn.EffectiveHost();
  p.port = dsn.EffectivePort();
  p.pass = dsn.pass;
  p.db = dsn.db;
  return p;
}

}  // namespace

Pool::Pool(const DSN& dsn, PoolOptions options)
    : core_(std::make_shared<detail::PoolCore>(ParamsOf(dsn), options)) {}

Pool::~Pool() = default;

Result Pool::DoExec(std::string_view query, const Args& args) {
  // A statement of its own that lost a deadlock (or, on a cluster, certification) was rolled
  // back whole by the server: running it again is safe.
  Result out;
  RetryOnConflict([&] {
    out = WithRetry(core_, [&](std::shared_ptr<detail::Session>& s) { return detail::ExecOn(*s, query, args); });
  });
  return out;
}

Rows Pool::DoQuery(std::string_view query, const Args& args) {
  return WithRetry(core_, [&](std::shared_ptr<detail::Session>& s) {
    detail::Send(*s, query, args);
    return detail::RowsAccess::Open(s);  // the cursor keeps the connection until closed
  });
}

Tx Pool::BeginTx() {
  return WithRetry(core_, [](std::shared_ptr<detail::Session>& s) {
    detail::Send(*s, "START TRANSACTION", {});
    s->in_tx = true;
    return Tx(s);
  });
}

PoolStats Pool::Stats() const { return core_->Stats(); }

}  // namespace sqlet

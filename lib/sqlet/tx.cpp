#include "sqlet/tx.h"

#include "impl/session.h"
#include "kelog/error.h"
#include "sqlet/pool.h"

namespace sqlet {

Tx::Tx(std::shared_ptr<detail::Session> session) : session_(std::move(session)) {}

Tx::Tx(Tx&& other) noexcept : session_(std::move(other.session_)) {}

Tx::~Tx() {
  if (!session_) return;
  try {
    End("ROLLBACK");
  } catch (...) {
    // End has marked the connection broken; it is closed rather than pooled, and the
    // server rolls back a transaction whose connection closes. Nothing is lost.
  }
}

detail::Session& Tx::Live() {
  if (!session_) throw kelog::Error("sqlet: the transaction has already been committed or rolled back");
  return *session_;
}

void Tx::End(const char* statement) {
  std::shared_ptr<detail::Session> s = std::move(session_);  // ended whatever happens below
  detail::CloseCursor(*s);
  try {
    detail::Send(*s, statement, {});
  } catch (...) {
    // The state of a transaction whose end failed is unknown: never pool the connection.
    s->broken = true;
    throw;
  }
  s->in_tx = false;
}

void Tx::Commit() {
  Live();
  End("COMMIT");
}

void Tx::Rollback() {
  Live();
  End("ROLLBACK");
}

Result Tx::DoExec(std::string_view query, const Args& args) { return detail::ExecOn(Live(), query, args); }

Rows Tx::DoQuery(std::string_view query, const Args& args) {
  detail::Send(Live(), query, args);
  return detail::RowsAccess::Open(session_);
}

void Begin(Pool& pool, const std::function<void(Tx&)>& body, const std::function<void()>& followup) {
  Tx tx = pool.BeginTx();
  try {
    body(tx);
  } catch (...) {
    if (tx.open()) {
      try {
        tx.Rollback();
      } catch (...) {
        // The body's failure is the one to report; the connection of the failed
        // rollback is discarded, which rolls the transaction back on the server.
      }
    }
    throw;
  }
  tx.Commit();
  if (followup) followup();
}

}  // namespace sqlet

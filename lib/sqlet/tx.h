// Transactions. A Tx owns one connection from START TRANSACTION until Commit or
// Rollback; it belongs to the thread that began it. Statements of a Tx are never
// repeated after a connection failure: the failure raises and the transaction is lost.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "sqlet/operator.h"

namespace sqlet {

class Pool;

namespace detail {
struct Session;
}

class Tx : public Operator {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  // Rolls back when the transaction is still open. Never throws.
  ~Tx() override;

  // Both end the transaction, even when they raise; an open cursor of the transaction
  // is closed first. A second end, or any statement after the end, raises.
  void Commit();
  void Rollback();
  bool open() const { return session_ != nullptr; }

 protected:
  Result DoExec(std::string_view query, const Args& args) override;
  Rows DoQuery(std::string_view query, const Args& args) override;

 private:
  friend class Pool;
  explicit Tx(std::shared_ptr<detail::Session> session);
  void End(const char* statement);
  detail::Session& Live();

  std::shared_ptr<detail::Session> session_;  // null once ended
};

// Runs body inside a new transaction of pool. When body raises, the transaction is
// rolled back (a rollback failure is dropped) and the same exception travels on.
// Otherwise the transaction is committed (a commit failure raises) and then followup,
// when given, runs.
void Begin(Pool& pool, const std::function<void(Tx&)>& body, const std::function<void()>& followup = {});

}  // namespace sqlet

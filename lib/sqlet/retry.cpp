#include "sqlet/retry.h"

#include "sqlet/errors.h"
#include "sqlet/tx.h"
#include "sys/crypto.h"

namespace sqlet {

bool IsConflict(const std::exception& e) {
  const auto* d = dynamic_cast<const DriverError*>(&e);
  return d && d->code() == kErrDeadlock;
}

void RetryOnConflict(const std::function<void()>& body, const RetryPolicy& policy) {
  const int attempts = policy.attempts < 1 ? 1 : policy.attempts;
  const int64_t base = policy.pause.count() > 0 ? policy.pause.count() : 0;
  for (int run = 1;; ++run) {
    try {
      body();
      return;
    } catch (const std::exception& e) {
      if (run >= attempts || !IsConflict(e)) throw;
    }
    // Both sessions were told to start over; a random share of the pause keeps them from
    // meeting again in step.
    int64_t wait = (base << (run - 1)) + (base > 0 ? static_cast<int64_t>(sys::RandomBelow(base)) : 0);
    if (policy.sleeper && wait > 0) policy.sleeper->Sleep(std::chrono::milliseconds(wait));
  }
}

void BeginRetry(Pool& pool, const std::function<void(Tx&)>& body, const RetryPolicy& policy) {
  RetryOnConflict([&] { Begin(pool, body); }, policy);
}

}  // namespace sqlet

// Login throttling counted in the database, so that every instance sees the same count: after
// pair_failures failed logins of one login name from one client address within the window,
// that pair is refused for `lock` after the last of them, even with the right password; after
// addr_failures failures from one address within the window, the address is refused the same
// way. A good login clears its pair's count. Time comes from the injected clock.
#pragma once

#include <cstdint>
#include <string>

#include "sys/clock.h"

namespace sqlet {
class Operator;
}

namespace accounts {

struct ThrottleLimits {
  int pair_failures = 10;
  int addr_failures = 50;
  int64_t window_ms = 15 * 60 * 1000;
  int64_t lock_ms = 15 * 60 * 1000;
};

class LoginThrottle {
 public:
  explicit LoginThrottle(const sys::Clock* clock, ThrottleLimits limits = {}) : clock_(clock), limits_(limits) {}

  // Whole seconds the pair (or its address) must still wait; 0 when it may try now. Raises
  // on a database failure.
  int64_t Wait(sqlet::Operator& db, const std::string& login, const std::string& addr) const;
  // Counts a failed login (a wrong password, an unknown or disabled login).
  void Failed(sqlet::Operator& db, const std::string& login, const std::string& addr) const;
  // A good login: the pair starts from nothing again (its address's count stays).
  void Succeeded(sqlet::Operator& db, const std::string& login, const std::string& addr) const;
  // Deletes failures too old to count (a bounded batch); returns how many.
  int64_t Prune(sqlet::Operator& db) const;

 private:
  // The wait imposed by the newest `limit` failures of the statement's rows (newest first).
  int64_t WaitOf(sqlet::Operator& db, const std::string& query, const std::string& a, const std::string* b,
                 int limit) const;

  const sys::Clock* clock_;
  ThrottleLimits limits_;
};

}  // namespace accounts

#include "accounts/throttle.h"

#include <algorithm>
#include <vector>

#include "sqlet/sqlet.h"

namespace accounts {

namespace {
constexpr std::string_view kPairFailures =
    "SELECT at_ms FROM login_failure WHERE login = ? AND addr = ? AND at_ms > ? ORDER BY at_ms DESC LIMIT ";
constexpr std::string_view kAddrFailures =
    "SELECT at_ms FROM login_failure WHERE addr = ? AND at_ms > ? ORDER BY at_ms DESC LIMIT ";
constexpr std::string_view kInsert = "INSERT INTO login_failure (at_ms, login, addr) VALUES (?,?,?)";
constexpr std::string_view kClearPair = "DELETE FROM login_failure WHERE login = ? AND addr = ?";
constexpr std::string_view kPrune = "DELETE FROM login_failure WHERE at_ms < ? ORDER BY at_ms LIMIT 1000";
// The login name as counted: at most 128 bytes, cut at a character boundary (the column's
// width; no account's name is that long).
std::string Key(const std::string& login) {
  if (login.size() <= 128) return login;
  size_t n = 128;
  while (n > 0 && (static_cast<unsigned char>(login[n]) & 0xC0) == 0x80) --n;
  return login.substr(0, n);
}
}  // namespace

int64_t LoginThrottle::WaitOf(sqlet::Operator& db, const std::string& query, const std::string& a,
                              const std::string* b, int limit) const {
  const int64_t now = clock_->NowMs();
  sqlet::Args args{a};
  if (b) args.emplace_back(*b);
  // Only failures that can still hold a lock: within a window and a lock of now.
  args.emplace_back(now - limits_.window_ms - limits_.lock_ms);
  sqlet::Rows rows = db.Query(query + std::to_string(limit), args);
  std::vector<int64_t> at;
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    at.push_back(r.Int("at_ms"));
    return true;
  });
  if (static_cast<int>(at.size()) < limit) return 0;
  // The newest `limit` failures fell within one window: locked for `lock` after the last.
  if (at.front() - at.back() > limits_.window_ms) return 0;
  const int64_t until = at.front() + limits_.lock_ms;
  if (now >= until) return 0;
  return (until - now + 999) / 1000;
}

int64_t LoginThrottle::Wait(sqlet::Operator& db, const std::string& login, const std::string& addr) const {
  const int64_t pair = WaitOf(db, std::string(kPairFailures), Key(login), &addr, limits_.pair_failures);
  const int64_t whole = WaitOf(db, std::string(kAddrFailures), addr, nullptr, limits_.addr_failures);
  return std::max(pair, whole);
}

void LoginThrottle::Failed(sqlet::Operator& db, const std::string& login, const std::string& addr) const {
  db.Exec(kInsert, {clock_->NowMs(), Key(login), addr});
}

void LoginThrottle::Succeeded(sqlet::Operator& db, const std::string& login, const std::string& addr) const {
  db.Exec(kClearPair, {Key(login), addr});
}

int64_t LoginThrottle::Prune(sqlet::Operator& db) const {
  return db.Exec(kPrune, {clock_->NowMs() - limits_.window_ms - limits_.lock_ms}).rows_affected;
}

}  // namespace accounts

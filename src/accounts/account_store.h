// The table `account`: reads and writes of the named accounts. Statements run on the pool or
// transaction given; nothing here hashes (callers hash before they open a transaction).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/tokens.h"

namespace sqlet {
class Operator;
}

namespace accounts {

struct Account {
  int64_t id = 0;
  std::string login;
  std::string name;
  base::Role role = base::Role::kViewer;
  std::string pass_hash;
  bool disabled = false;
};

// The account of that login (compared byte for byte), or none. With lock, the row is locked
// for the rest of the transaction db belongs to.
std::optional<Account> FindAccount(sqlet::Operator& db, const std::string& login, bool lock = false);

// Adds an account; returns its id. Raises on a failure (a duplicate login included).
int64_t InsertAccount(sqlet::Operator& db, const Account& a);

// The fields an update changes: each one only when set.
struct AccountChange {
  std::optional<std::string> name;
  std::optional<base::Role> role;
  std::optional<std::string> pass_hash;
  std::optional<bool> disabled;
};
void UpdateAccount(sqlet::Operator& db, int64_t id, const AccountChange& c);

// Replaces the hash (a rehash at login, with unchanged password): pass_changed stays.
void RehashAccount(sqlet::Operator& db, int64_t id, const std::string& hash);
void TouchLastLogin(sqlet::Operator& db, int64_t id);

// One page of accounts for the list, oldest first; times as local "YYYY-MM-DD HH:MM:SS", ""
// for none.
struct AccountItem {
  std::string login, name, role;
  bool disabled = false;
  std::string created, last_login;
};
int64_t CountAccounts(sqlet::Operator& db);
std::vector<AccountItem> ListAccounts(sqlet::Operator& db, int64_t offset, int64_t limit);

}  // namespace accounts

/*
 * Runs the SQL behind account_store.h on whatever pool or transaction is passed, and maps rows to
 * Account and AccountItem. UpdateAccount builds its SET list from the fields present in an
 * AccountChange. It appends placeholders and arguments in step and puts the id last.
 */
#include "accounts/account_store.h"

#include "sqlet/sqlet.h"

namespace accounts {

namespace {

constexpr std::string_view kSelect =
    "SELECT id, login, name, role, pass_hash, disabled FROM account WHERE login = ?";
constexpr std::string_view kInsert =
    "INSERT INTO account (login, name, role, pass_hash, disabled, created, updated, pass_changed) "
    "VALUES (?,?,?,?,?, NOW(), NOW(), NOW())";
constexpr std::string_view kRehash = "UPDATE account SET pass_hash = ? WHERE id = ?";
constexpr std::string_view kTouch = "UPDATE account SET last_login = NOW() WHERE id = ?";
constexpr std::string_view kCount = "SELECT COUNT(*) AS n FROM account";
constexpr std::string_view kList =
    "SELECT login, name, role, disabled, DATE_FORMAT(created, '%Y-%m-%d %H:%i:%s') AS created, "
    "DATE_FORMAT(last_login, '%Y-%m-%d %H:%i:%s') AS last_login FROM account ORDER BY id LIMIT ?, ?";

}  // namespace

std::optional<Account> FindAccount(sqlet::Operator& db, const std::string& login, bool lock) {
  auto r = db.QueryRow(std::string(kSelect) + (lock ? " FOR UPDATE" : ""), {login});
  if (!r) return std::nullopt;
  Account a;
  a.id = r->Int("id");
  a.login = r->Str("login");
  a.name = r->Str("name");
  // A role this release does not know grants nothing beyond reading.
  a.role = base::RoleFrom(r->Str("role")).value_or(base::Role::kViewer);
  a.pass_hash = r->Str("pass_hash");
  // Any nonzero stored value counts as disabled.
  a.disabled = r->Int("disabled") != 0;
  return a;
}

int64_t InsertAccount(sqlet::Operator& db, const Account& a) {
  return db
      .Exec(kInsert, {a.login, a.name, std::string(base::RoleName(a.role)), a.pass_hash, a.disabled ? 1 : 0})
      .last_insert_id;
}

void UpdateAccount(sqlet::Operator& db, int64_t id, const AccountChange& c) {
  // updated is always set, so the statement stays valid for a change with no field; such a call
  // still moves updated.
  std::string set = "updated = NOW()";
  sqlet::Args args;
  if (c.name) {
    set += ", name = ?";
    args.emplace_back(*c.name);
  }
  if (c.role) {
    set += ", role = ?";
    args.emplace_back(std::string(base::RoleName(*c.role)));
  }
  if (c.pass_hash) {
    // Only a password set through this path moves pass_changed; RehashAccount leaves it as it was.
    set += ", pass_hash = ?, pass_changed = NOW()";
    args.emplace_back(*c.pass_hash);
  }
  if (c.disabled) {
    set += ", disabled = ?";
    args.emplace_back(*c.disabled ? 1 : 0);
  }
  // The id goes last to match the WHERE placeholder after every SET placeholder: a change of name
  // and disabled gives args {name, 0 or 1, id}.
  args.emplace_back(id);
  db.Exec("UPDATE account SET " + set + " WHERE id = ?", args);
}

void RehashAccount(sqlet::Operator& db, int64_t id, const std::string& hash) { db.Exec(kRehash, {hash, id}); }

void TouchLastLogin(sqlet::Operator& db, int64_t id) { db.Exec(kTouch, {id}); }

// COUNT(*) yields one row even on an empty table, so the row is used without a check.
int64_t CountAccounts(sqlet::Operator& db) { return db.QueryRow(kCount)->Int("n"); }

std::vector<AccountItem> ListAccounts(sqlet::Operator& db, int64_t offset, int64_t limit) {
  std::vector<AccountItem> out;
  // LIMIT ?, ? takes the offset first and the row count second: offset 20, limit 10 gives the 21st
  // to 30th rows in id order.
  sqlet::Rows rows = db.Query(kList, {offset, limit});
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    out.push_back(AccountItem{r.Str("login"), r.Str("name"), r.Str("role"), r.Int("disabled") != 0, r.Str("created"),
                              r.Str("last_login")});
    return true;
  });
  return out;
}

}  // namespace accounts

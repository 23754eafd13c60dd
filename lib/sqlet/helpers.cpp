/*
 * Builds Records from result cursors and turns lists of Records into UPDATE statements. FetchRow
 * drives a cursor to its end or until its callback stops, and QueryRow uses it to keep only the
 * first row. UpdateRows chooses how to run from the Operator's concrete type. It leaves the
 * per-row statement building to UpdateRowsIn, which always runs inside a Tx.
 */
#include "sqlet/helpers.h"

#include "kelog/error.h"
#include "sqlet/pool.h"
#include "sqlet/retry.h"
#include "sqlet/tx.h"

namespace sqlet {

namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

int64_t UpdateRowsIn(Tx& tx, const std::string& table, std::vector<Record>& rows,
                     const std::vector<std::string>& keys) {
  int64_t total = 0;
  for (Record& row : rows) {
    std::vector<std::string> conds;
    Args cond_args;
    for (const std::string& k : keys) {
      const Value* v = row.Find(k);
      if (v && !v->IsNull()) {
        conds.push_back("(" + QuoteName(k) + "=?)");
        cond_args.push_back(*v);
      } else {
        conds.push_back("(" + QuoteName(k) + " IS NULL)");
      }
      // Keys are erased from the caller's Record, so only the non-key columns remain for SET. A
      // key missing from the row still yields an IS NULL condition.
      row.Erase(k);
    }
    if (row.empty()) continue;
    std::vector<std::string> sets;
    Args args;
    for (const auto& [col, v] : row) {
      if (v.IsNull()) {
        sets.push_back(QuoteName(col) + "=NULL");
      } else {
        sets.push_back(QuoteName(col) + "=?");
        args.push_back(v);
      }
    }
    // SET placeholders come before WHERE placeholders in the text, so the set arguments go first.
    // A row {id: 5, name: "x"} with key id gives SET `name`=? WHERE (`id`=?) with arguments "x",
    // 5.
    args.insert(args.end(), cond_args.begin(), cond_args.end());
    std::string sql = "UPDATE " + QuoteName(table) + " SET " + Join(sets, ",") + " WHERE " + Join(conds, " AND ");
    total += tx.Exec(sql, args).rows_affected;
  }
  return total;
}

}  // namespace

std::string QuoteName(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    // Doubling is the only escape inside backquotes: a`b becomes `a``b`.
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

void FetchRow(Rows& rows, const std::function<bool(Record&)>& fn) {
  struct Closer {
    Rows& rows;
    // Runs on every exit from FetchRow, including a throw from fn or from the cursor.
    ~Closer() { rows.Close(); }
  } closer{rows};
  const std::vector<std::string>& cols = rows.Columns();
  while (rows.Next()) {
    Record rec;
    for (size_t i = 0; i < cols.size(); ++i) rec.Set(cols[i], rows.Get(i));
    if (!fn(rec)) break;
  }
}

std::optional<Record> Operator::QueryRow(std::string_view query, const Args& args) {
  Rows rows = Query(query, args);
  std::optional<Record> out;
  FetchRow(rows, [&out](Record& r) {
    // Returning false after the first row ends the loop, and the Closer in FetchRow then closes
    // the cursor.
    out = std::move(r);
    return false;
  });
  return out;
}

int64_t UpdateRows(Operator& op, const std::string& table, std::vector<Record>& rows,
                   const std::vector<std::string>& keys) {
  if (rows.empty() || keys.empty()) return 0;
  // Tx is tested first, so a transaction's statements go straight through it.
  if (auto* tx = dynamic_cast<Tx*>(&op)) return UpdateRowsIn(*tx, table, rows, keys);
  if (auto* pool = dynamic_cast<Pool*>(&op)) {
    int64_t total = 0;
    // A run takes the key columns out of the rows: a rerun after a conflict starts again
    // from the caller's rows.
    const std::vector<Record> given = rows;
    RetryOnConflict([&] {
      // total is reassigned on each run, so only the last run's count is returned.
      rows = given;
      Begin(*pool, [&](Tx& tx) { total = UpdateRowsIn(tx, table, rows, keys); });
    });
    return total;
  }
  throw kelog::Error("sqlet: UpdateRows needs a sqlet::Pool or a sqlet::Tx");
}

}  // namespace sqlet

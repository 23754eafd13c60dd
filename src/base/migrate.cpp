/*
 * Applies numbered schema migrations once across all instances that share one database. An
 * instance claims a migration by inserting its schema_version row, runs its steps and stamps done,
 * while the other instances poll until done appears. A claim that stays unfinished too long is
 * taken over through a compare on the owner, and a run that fails deletes its own claim. Migration
 * files are split into statements on ';', and column or index additions are skipped when
 * information_schema already shows them, so running a half-finished migration again does no harm.
 */
#include "base/migrate.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/schema_files.h"
#include "base/store.h"
#include "kelog/kelog.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"

namespace base {

namespace {

constexpr unsigned kErrDuplicateKey = 1062;

// done stays NULL while a migration is claimed but unfinished; claimed is the moment from which
// the age test measures staleness.
const char* const kCreateSchemaVersion =
    "CREATE TABLE IF NOT EXISTS schema_version ("
    " version INT NOT NULL PRIMARY KEY,"
    " name VARCHAR(128) NOT NULL,"
    " owner VARCHAR(80) NOT NULL,"
    " claimed DATETIME NOT NULL,"
    " done DATETIME NULL"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// The age is computed from the database's NOW(), so hosts whose clocks differ still agree on when
// a claim is stale.
const char* const kReadClaim =
    "SELECT owner, done IS NOT NULL AS is_done, TIMESTAMPDIFF(SECOND, claimed, NOW()) AS age "
    "FROM schema_version WHERE version = ?";
const char* const kClaim = "INSERT INTO schema_version (version, name, owner, claimed) VALUES (?, ?, ?, NOW())";
// The owner in the WHERE clause is the one just read; if another waiter took the claim over first,
// no row matches and rows_affected is 0.
const char* const kTakeOver =
    "UPDATE schema_version SET owner = ?, claimed = NOW() WHERE version = ? AND owner = ? AND done IS NULL";
const char* const kMarkDone = "UPDATE schema_version SET done = NOW() WHERE version = ? AND owner = ?";
// Only an unfinished claim of this owner is removed, so a release never deletes a done mark or
// another instance's claim.
const char* const kRelease = "DELETE FROM schema_version WHERE version = ? AND owner = ? AND done IS NULL";

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// True when s has a ',' outside parentheses and quotes.
bool HasTopLevelComma(std::string_view s) {
  // Example: in "ADD COLUMN a DECIMAL(10,2)" the comma lies at depth 1 and is ignored, while "ADD
  // COLUMN a INT, ADD COLUMN b INT" returns true at depth 0.
  int depth = 0;
  char quote = 0;
  for (char c : s) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      return true;
    }
  }
  return false;
}

MigrationStep Classify(std::string sql) {
  static const std::regex kAlter(R"(^ALTER\s+TABLE\s+`?(\w+)`?\s+(.*)$)", std::regex::icase);
  static const std::regex kAddColumn(R"(^ADD\s+COLUMN\s+`?(\w+)`?\s+\S.*$)", std::regex::icase);
  static const std::regex kIndex(R"(^CREATE\s+(UNIQUE\s+)?INDEX\s+`?(\w+)`?\s+ON\s+`?(\w+)`?\s*\(.*$)",
                                 std::regex::icase);
  MigrationStep step;
  std::smatch m;  // statements arrive on one line: ParseMigration joins their lines with spaces
  if (std::regex_match(sql, m, kAlter)) {
    std::string table = m[1], rest = m[2];
    std::smatch c;
    // kAddColumn alone would accept "ADD COLUMN a INT, DROP x" through its trailing .*, so the
    // comma test is what limits an ALTER to the single column RunStep can check for.
    if (!std::regex_match(rest, c, kAddColumn) || HasTopLevelComma(rest))
      throw kelog::Error("migration: an ALTER TABLE may only add one column: " + sql);
    step.kind = MigrationStep::Kind::kAddColumn;
    step.table = table;
    step.name = c[1];
  } else if (std::regex_match(sql, m, kIndex)) {
    step.kind = MigrationStep::Kind::kCreateIndex;
    step.name = m[2];
    step.table = m[3];
  }
  step.sql = std::move(sql);
  return step;
}

// Both callers pass a COUNT(*) query aliased n; a query that returns no row counts as absent.
bool Exists(sqlet::Pool& pool, const char* query, const std::string& table, const std::string& name) {
  auto r = pool.QueryRow(query, {table, name});
  return r && r->Int("n") > 0;
}

// A column or index that already exists is skipped, which makes each step safe to repeat after a
// stale takeover.
void RunStep(sqlet::Pool& pool, const MigrationStep& step) {
  switch (step.kind) {
    case MigrationStep::Kind::kAddColumn:
      if (Exists(pool,
                 "SELECT COUNT(*) AS n FROM information_schema.columns "
                 "WHERE table_schema = DATABASE() AND table_name = ? AND column_name = ?",
                 step.table, step.name))
        return;
      break;
    case MigrationStep::Kind::kCreateIndex:
      if (Exists(pool,
                 "SELECT COUNT(*) AS n FROM information_schema.statistics "
                 "WHERE table_schema = DATABASE() AND table_name = ? AND index_name = ?",
                 step.table, step.name))
        return;
      break;
    case MigrationStep::Kind::kRun:
      break;
  }
  pool.Exec(step.sql);
}

bool IsDriverError(const std::exception& e, unsigned code) {
  auto* d = dynamic_cast<const sqlet::DriverError*>(&e);
  return d && d->code() == code;
}

// Host, process id and random hex keep two processes on one host, or a restarted process that gets
// the same pid, from sharing an owner; the 40-character cut keeps the id within the VARCHAR(80)
// column.
std::string OwnerId() {
  char host[64] = {0};
  // If the call fails, the host part is empty and the pid and random hex alone tell owners apart.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  std::string h(host);
  if (h.size() > 40) h.resize(40);
  return h + ":" + std::to_string(getpid()) + ":" + sys::RandomHex(8);
}

}  // namespace

// Lines are trimmed, blank lines and '--' lines are dropped, and the rest are joined with single
// spaces until a line ends in ';', which is then removed. Example: "ALTER TABLE t" followed by "
// ADD COLUMN c INT;" becomes one step with sql "ALTER TABLE t ADD COLUMN c INT".
std::vector<MigrationStep> ParseMigration(std::string_view text) {
  std::vector<MigrationStep> steps;
  std::string current;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.starts_with("--")) continue;
    if (!current.empty()) current += ' ';
    current += line;
    if (line.back() == ';') {
      current.pop_back();
      steps.push_back(Classify(Trim(current)));
      current.clear();
    }
  }
  if (!Trim(current).empty()) throw kelog::Error("migration: statement without a closing ';': " + current);
  return steps;
}

Migration MigrationFromText(int version, std::string name, std::string_view text) {
  std::vector<MigrationStep> steps = ParseMigration(text);
  // The steps are parsed here, so a malformed file raises while the list is built, before
  // runMigrations claims anything.
  return {version, std::move(name), [steps = std::move(steps)](sqlet::Pool& pool) {
            for (const MigrationStep& s : steps) RunStep(pool, s);
          }};
}

std::vector<Migration> ServiceMigrations() {
  std::vector<Migration> list;
  // Version 1 is taken by this entry, so a file numbered 0001 fails the duplicate check below.
  list.push_back({1, "baseline", [](sqlet::Pool& pool) {
                    // The tables themselves come from initSchema, run at every start before this.
                    std::ostringstream quiet;
                    initPrimaryKeys(pool, quiet);
                    initIndexes(pool, quiet);
                  }});
  static const std::regex kFileName(R"(^(\d{4})_(\w+)\.sql$)");
  for (const SchemaFile& f : MigrationFiles()) {
    std::smatch m;
    if (!std::regex_match(f.name, m, kFileName))
      throw kelog::Error("migration file name is not NNNN_<name>.sql: " + f.name);
    // \d{4} guarantees that stoi succeeds: "0007_add_tag.sql" gives version 7 and the name
    // "add_tag".
    int version = std::stoi(m[1]);
    for (const Migration& known : list)
      if (known.version == version) throw kelog::Error("two migrations with version " + std::to_string(version));
    list.push_back(MigrationFromText(version, m[2], f.text));
  }
  // Migrations run in version order, whatever order MigrationFiles returns them in.
  std::sort(list.begin(), list.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return list;
}

void runMigrations(sqlet::Pool& pool, const std::vector<Migration>& list, std::ostream& out,
                   const MigrateOptions& options) {
  pool.Exec(kCreateSchemaVersion);
  // One owner id serves the whole run, so the mark and the release name the same owner that the
  // claim wrote.
  const std::string me = OwnerId();
  for (const Migration& m : list) {
    // The deadline restarts for each migration, so a long wait on one migration does not shorten
    // the wait on the next.
    const auto deadline = std::chrono::steady_clock::now() + options.give_up;
    bool mine = false;
    for (;;) {
      auto row = pool.QueryRow(kReadClaim, {m.version});
      if (row && row->Int("is_done") != 0) break;
      if (!row) {
        try {
          pool.Exec(kClaim, {m.version, m.name, me});
          mine = true;
        } catch (const std::exception& e) {
          // Another instance claimed it first (1062 here, 1213 when a cluster's certification
          // chose the other node's insert): wait for its mark like any other waiter.
          if (!IsDriverError(e, kErrDuplicateKey) && !sqlet::IsConflict(e)) throw;
        }
      } else if (row->Int("age") >= options.stale.count()) {
        // The claimer stopped without a mark (killed half-way): the steps are idempotent, so
        // finishing its work is safe. Only one waiter wins the owner compare.
        mine = pool.Exec(kTakeOver, {me, m.version, row->Str("owner")}).rows_affected == 1;
      }
      if (mine) break;
      if (std::chrono::steady_clock::now() > deadline)
        throw kelog::Error("migration " + std::to_string(m.version) + " " + m.name +
                           " is still being run by another instance");
      std::this_thread::sleep_for(options.poll);
    }
    if (!mine) continue;
    try {
      m.run(pool);
    } catch (...) {
      // Let the next start (of this or another instance) retry at once rather than after the
      // stale period. The database may be gone: the release is best effort.
      try {
        pool.Exec(kRelease, {m.version, me});
      } catch (const std::exception& e) {
        kelog::Log("migration {{version}}: cannot release the claim: {{error}}",
                   {"version", m.version, "error", std::string(e.what())});
      }
      throw;
    }
    // The done mark is written only after every step has succeeded; until then the waiters keep
    // polling.
    pool.Exec(kMarkDone, {m.version, me});
    char version[16];
    // %04d prints version 7 as "0007", matching the file name.
    std::snprintf(version, sizeof version, "%04d", m.version);
    out << "init migration: " << version << " " << m.name << "\n";
    out.flush();
  }
}

void migrate(sqlet::Pool& pool, std::ostream& out) { runMigrations(pool, ServiceMigrations(), out); }

}  // namespace base

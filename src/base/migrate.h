// Numbered schema migrations: every change to the service's tables after the baseline
// (schema/*.sql) is a file schema/migrations/NNNN_<name>.sql, run once per database in version
// order at start-up.
//
// Several instances may start together, also on a Galera cluster where GET_LOCK is not
// replicated: an instance claims a migration by inserting its row into `schema_version` (the
// primary key refuses a second claimer, or certification does on a cluster), runs it and marks
// it done; the others wait for the mark. DDL commits on its own, so a migration can be cut off
// half-way: every step is idempotent and a rerun finishes the work. A claim whose instance died
// is taken over once it is older than MigrateOptions::stale.
//
// Migrations only add (tables, nullable or defaulted columns, indexes), so the previous release
// keeps running beside the new one during a rolling upgrade.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace sqlet {
class Pool;
}

namespace base {

// One statement of a migration file, with how its idempotency is checked.
struct MigrationStep {
  enum class Kind {
    kRun,          // run as written; must be idempotent (CREATE TABLE IF NOT EXISTS ...)
    kAddColumn,    // ALTER TABLE t ADD COLUMN c ...: skipped when t already has c
    kCreateIndex,  // CREATE [UNIQUE] INDEX n ON t (...): skipped when t already has an index n
  };
  Kind kind = Kind::kRun;
  std::string table;  // kAddColumn, kCreateIndex
  std::string name;   // the column or index
  std::string sql;    // without the closing ';'
};

// Splits a migration file into its statements: each ends with ';' at the end of a line; blank
// lines and lines starting with "--" are skipped. Raises kelog::Error on an ALTER TABLE that
// does more than add one column, or on text after the last ';'.
std::vector<MigrationStep> ParseMigration(std::string_view text);

struct Migration {
  int version = 0;
  std::string name;
  std::function<void(sqlet::Pool&)> run;  // idempotent; raises on failure
};

// A migration running the steps of text (ParseMigration, which may raise) in order, each
// skipped when its work is already there.
Migration MigrationFromText(int version, std::string name, std::string_view text);

// The service's migrations in version order: 1 is the baseline's primary keys and indexes
// (the baseline tables themselves are created by initSchema at every start), then every file
// of schema/migrations. Raises when a file name has no version or two files share one.
std::vector<Migration> ServiceMigrations();

struct MigrateOptions {
  std::chrono::seconds stale{300};          // a claim older than this, not done, is taken over
  std::chrono::milliseconds poll{500};      // how often a waiting instance looks again
  std::chrono::seconds give_up{1800};       // waiting longer than this raises
};

// Creates `schema_version` when missing and runs every migration of list not yet done, in
// order, printing "init migration: <version> <name>" on out for each one this call ran.
// A failing migration releases its claim (so the next start retries at once) and raises.
void runMigrations(sqlet::Pool& pool, const std::vector<Migration>& list, std::ostream& out,
                   const MigrateOptions& options = {});

// runMigrations over ServiceMigrations(). Run after initSchema.
void migrate(sqlet::Pool& pool, std::ostream& out);

}  // namespace base

// The process-wide database pool every subsystem runs its statements on, and the creation of
// the service's tables and indexes. Start-up opens the pool (service/open_db.h) and installs
// it here; tests install their scratch pools with SetDB.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace sqlet {
class Pool;
}

namespace base {

// The shared pool. REQUIRES: InitDB succeeded (or SetDB was called by a test).
sqlet::Pool& DB();
// Installs the shared pool (start-up, or a test with its own). The pool is not owned and must
// outlive every user. Not thread-safe: call before any worker starts.
void SetDB(sqlet::Pool* pool);

// Creates every table of the service that does not exist yet, in one transaction, printing
// "init table: <file>" for each definition on out. Raises on the first failing statement.
void initSchema(sqlet::Pool& pool, std::ostream& out);

// Secondary indexes the service's lookups need on tables that may predate them. Each is
// created, under its name, only when the table has no index whose leading columns are the
// same (read from information_schema.statistics); columns and existing keys are never
// changed. Prints "init index: <table>.<name>" for each index created. Run after initSchema.
// Raises on the first failing statement.
struct IndexSpec {
  const char* table;
  const char* name;
  const char* columns;  // comma-separated, no blanks: "biotope,hd_meta_no"
};
const std::vector<IndexSpec>& ServiceIndexes();
void initIndexes(sqlet::Pool& pool, std::ostream& out);

// The tables the service creates (one per schema file, named as the file without ".sql").
// Only these are ever altered; tables of the upstream platform are never touched.
std::vector<std::string> OwnTables();

// Gives every existing table of OwnTables() a primary key where it has none (a replicated
// cluster certifies and applies row changes by primary key; a table without one replicates
// badly or not at all). A table with a unique key over NOT NULL columns has that key turned
// into the primary key (in one statement, so the table is never without it); any other gets
// an invisible auto-increment column `ranvel_row_id` as its key, so SELECT * and INSERTs
// without a column list see the same columns as before. Prints "init primary key:
// <table>(<columns>)" for each key added; a second run finds nothing to do. Raises on the
// first failing statement. Run after initSchema.
void initPrimaryKeys(sqlet::Pool& pool, std::ostream& out);

}  // namespace base

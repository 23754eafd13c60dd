// The process-wide database pool and the creation of the service's tables.
#pragma once

#include <iosfwd>
#include <memory>
#include <vector>

namespace sqlet {
class Pool;
struct PoolOptions;
}

namespace service {

struct Config;

// Builds the connection description from the configuration, opens the pool (which does not
// contact the server), stores it process-wide and creates the schema. Raises on failure.
void InitDB(const Config& cfg);
// A pool on the configured database, with the connection settings of the shared one. Does not
// contact the server.
std::unique_ptr<sqlet::Pool> OpenPool(const Config& cfg, const sqlet::PoolOptions& options);
// The shared pool. REQUIRES: InitDB succeeded (or SetDB was called by a test).
sqlet::Pool& DB();
// Installs a pool made elsewhere (tests). Not thread-safe: call before any worker starts.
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

}  // namespace service

/*
 * Fills a fresh scratch database with the service schema, the migrations (their output discarded)
 * and the upstream fixtures, then installs its pool as base::DB() until destruction.
 */
#include "support/svcdb.h"

#include <sstream>

#include "base/migrate.h"
#include "base/store.h"

namespace svcdb {

std::string SourceDir() { return RANVEL_SOURCE_DIR; }

ServiceDb::ServiceDb(const std::string& label) : db_(label), pool_(db_.Dsn().Connect()) {
  std::ostringstream quiet;
  base::initSchema(*pool_, quiet);
  base::migrate(*pool_, quiet);
  ExecFile(SourceDir() + "/tests/fixtures/upstream.sql");
  // Done last, so a failing earlier step never leaves base::DB() set.
  base::SetDB(pool_.get());
}

ServiceDb::~ServiceDb() { base::SetDB(nullptr); }

void ServiceDb::ExecFile(const std::string& path) { testdb::ExecStatementFile(*pool_, path); }

}  // namespace svcdb

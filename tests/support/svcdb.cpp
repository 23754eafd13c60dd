#include "support/svcdb.h"

#include <sstream>

#include "base/store.h"

namespace svcdb {

std::string SourceDir() { return RANVEL_SOURCE_DIR; }

ServiceDb::ServiceDb(const std::string& label) : db_(label), pool_(db_.Dsn().Connect()) {
  std::ostringstream quiet;
  service::initSchema(*pool_, quiet);
  service::initPrimaryKeys(*pool_, quiet);
  service::initIndexes(*pool_, quiet);
  ExecFile(SourceDir() + "/tests/fixtures/upstream.sql");
  service::SetDB(pool_.get());
}

ServiceDb::~ServiceDb() { service::SetDB(nullptr); }

void ServiceDb::ExecFile(const std::string& path) { testdb::ExecStatementFile(*pool_, path); }

}  // namespace svcdb

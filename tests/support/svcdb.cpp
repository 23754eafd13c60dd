#include "support/svcdb.h"

#include <fstream>
#include <sstream>

#include "service/store.h"

namespace svcdb {

std::string SourceDir() { return RANVEL_SOURCE_DIR; }

ServiceDb::ServiceDb(const std::string& label) : db_(label), pool_(db_.Dsn().Connect()) {
  std::ostringstream quiet;
  service::initSchema(*pool_, quiet);
  ExecFile(SourceDir() + "/tests/fixtures/upstream.sql");
  service::SetDB(pool_.get());
}

ServiceDb::~ServiceDb() { service::SetDB(nullptr); }

void ServiceDb::ExecFile(const std::string& path) {
  std::ifstream in(path);
  std::string line, stmt;
  while (std::getline(in, line)) {
    if (line.rfind("--", 0) == 0) continue;
    stmt += line + "\n";
    size_t end = line.find_last_not_of(" \t\r");
    if (end != std::string::npos && line[end] == ';') {
      pool_->Exec(stmt);
      stmt.clear();
    }
  }
  if (stmt.find_first_not_of(" \t\r\n") != std::string::npos) pool_->Exec(stmt);
}

}  // namespace svcdb

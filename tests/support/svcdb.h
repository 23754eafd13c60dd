// A scratch database with the service's tables and the upstream-owned fixture tables,
// installed as the service's pool (base::DB()) for the lifetime of the object.
//
//   svcdb::ServiceDb db("devices");
//   db.Pool().Exec("INSERT INTO device ...");
//   ... code under test calls base::DB() ...
#pragma once

#include <memory>
#include <string>

#include "sqlet/sqlet.h"
#include "support/testdb.h"

namespace svcdb {

class ServiceDb {
 public:
  explicit ServiceDb(const std::string& label);
  ~ServiceDb();  // uninstalls the pool and drops the database
  sqlet::Pool& Pool() { return *pool_; }
  const std::string& Name() const { return db_.name(); }
  sqlet::DSN Dsn() const { return db_.Dsn(); }
  // Runs a file of statements, each ending with ";" at the end of a line; "--" lines skipped.
  void ExecFile(const std::string& path);

 private:
  testdb::ScratchDb db_;
  std::unique_ptr<sqlet::Pool> pool_;
};

// The repository root (for fixture files).
std::string SourceDir();

}  // namespace svcdb

// Scratch databases for test suites that need the test MariaDB server.
//
//   testdb::ScratchDb db("sqlet");           // creates rvt_sqlet_<random>
//   auto pool = db.Dsn().Connect();          // works inside it
//   ...                                      // dropped when db goes out of scope
//
// The server and account come from RANVEL_DB_HOST, RANVEL_DB_PORT, RANVEL_DB_USER and
// RANVEL_DB_PASS (eval "$(scripts/db env)"). Link target: testdb.
#pragma once

#include <string>
#include <string_view>

#include "sqlet/dsn.h"

namespace sqlet {
class Pool;
}

namespace testdb {

// Runs a file of SQL statements (schema and fixture files): a statement ends with ";" at the
// end of a line, lines starting with "--" are dropped. Raises kelog::Error when the file
// cannot be read, and whatever the pool raises for a failing statement.
void ExecStatementFile(sqlet::Pool& pool, const std::string& path);

// The test server without a database selected. Raises kelog::Error naming the missing
// variable when the environment is not set up.
sqlet::DSN ServerDsn();

class ScratchDb {
 public:
  // Creates a database named rvt_<label>_<8 random hex digits> with utf8mb4. label is
  // reduced to [a-z0-9_] and cut to 40 characters.
  explicit ScratchDb(std::string_view label = "test");
  // Drops the database; a failure is written to stderr, never thrown.
  ~ScratchDb();
  ScratchDb(const ScratchDb&) = delete;
  ScratchDb& operator=(const ScratchDb&) = delete;

  const std::string& name() const { return name_; }
  // The test server with this database selected.
  sqlet::DSN Dsn() const;

 private:
  std::string name_;
};

}  // namespace testdb

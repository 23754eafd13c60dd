#include "service/store.h"

#include <iostream>
#include <memory>

#include "service/schema_files.h"
#include "sqlet/sqlet.h"

namespace service {

namespace {
std::unique_ptr<sqlet::Pool> g_owned;  // set once during start-up
sqlet::Pool* g_pool = nullptr;
}  // namespace

sqlet::Pool& DB() {
  if (!g_pool) throw kelog::Error("database not initialised");
  return *g_pool;
}

void SetDB(sqlet::Pool* pool) { g_pool = pool; }

void initSchema(sqlet::Pool& pool, std::ostream& out) {
  sqlet::Begin(pool, [&](sqlet::Tx& tx) {
    for (const SchemaFile& f : SchemaFiles()) {
      out << "init table: " << f.name << "\n";
      out.flush();
      tx.Exec(f.text);
    }
  });
}

void InitDB(const Config& cfg) {
  sqlet::DSN dsn;
  dsn.host = cfg.DBHost;
  dsn.port = 3306;
  dsn.user = cfg.DBUser;
  dsn.pass = cfg.DBPass;
  dsn.db = cfg.DBName;
  dsn.options = {{"clientFoundRows", "true"}, {"interpolateParams", "true"}, {"parseTime", "true"}, {"loc", "Local"}};
  g_owned = dsn.Connect();
  g_pool = g_owned.get();
  initSchema(*g_pool, std::cout);
}

}  // namespace service

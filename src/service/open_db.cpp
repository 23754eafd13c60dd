/*
 * Opens the shared database pool from the configuration and installs it for base's DB(). It then
 * creates the schema and runs migrations, both reporting to standard output.
 */
#include "service/open_db.h"

#include <iostream>
#include <memory>

#include "base/migrate.h"
#include "base/store.h"
#include "service/config.h"
#include "sqlet/sqlet.h"

namespace service {

namespace {
// Owns the pool handed to SetDB and keeps it alive for the rest of the process.
std::unique_ptr<sqlet::Pool> g_owned;  // set once during start-up
}  // namespace

std::unique_ptr<sqlet::Pool> OpenPool(const Config& cfg, const sqlet::PoolOptions& options) {
  sqlet::DSN dsn;
  dsn.host = cfg.DBHost;
  dsn.port = 3306;
  dsn.user = cfg.DBUser;
  dsn.pass = cfg.DBPass;
  dsn.db = cfg.DBName;
  // Every pool gets the same driver options, including pools opened through OpenPool by other
  // callers.
  dsn.options = {{"clientFoundRows", "true"}, {"interpolateParams", "true"}, {"parseTime", "true"}, {"loc", "Local"}};
  return dsn.Connect(options);
}

void InitDB(const Config& cfg) {
  g_owned = OpenPool(cfg, sqlet::PoolOptions{});
  base::SetDB(g_owned.get());
  base::initSchema(*g_owned, std::cout);
  base::migrate(*g_owned, std::cout);
}

}  // namespace service

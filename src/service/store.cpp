/*
 * Opens the process-wide pool from the configuration, then creates any missing tables from the
 * schema files and adds the service's secondary indexes to tables that lack them. InitDB owns its
 * pool through g_owned, while DB() returns whatever g_pool points to, which a test may set with
 * SetDB. Tables are created before indexes, since an index needs its table.
 */
#include "service/store.h"

#include <iostream>
#include <memory>

#include "service/config.h"
#include "service/schema_files.h"
#include "sqlet/sqlet.h"

namespace service {

namespace {
std::unique_ptr<sqlet::Pool> g_owned;  // set once during start-up
sqlet::Pool* g_pool = nullptr;
}  // namespace

sqlet::Pool& DB() {
  // Any call before InitDB or SetDB raises instead of using a null pool.
  if (!g_pool) throw kelog::Error("database not initialised");
  return *g_pool;
}

void SetDB(sqlet::Pool* pool) { g_pool = pool; }

void initSchema(sqlet::Pool& pool, std::ostream& out) {
  sqlet::Begin(pool, [&](sqlet::Tx& tx) {
    for (const SchemaFile& f : SchemaFiles()) {
      out << "init table: " << f.name << "\n";
      // Each name is flushed before its statement runs, so the last line printed names the
      // definition that failed.
      out.flush();
      tx.Exec(f.text);
    }
  });
}

const std::vector<IndexSpec>& ServiceIndexes() {
  // Closing an on-demand request when its file arrives matches by habitat and meta number.
  static const std::vector<IndexSpec> specs = {
      {"sync_resource", "biotope_hd_meta_no", "biotope,hd_meta_no"},
      {"sync_resource", "biotope_video_meta_no", "biotope,video_meta_no"},
      // The health probe counts the queues by state; so do the workers that drain them.
      {"openapi_data", "status", "status"},
      {"download_log", "status", "status"},
      {"sync_resource_queue", "status", "status"},
  };
  return specs;
}

void initIndexes(sqlet::Pool& pool, std::ostream& out) {
  for (const IndexSpec& spec : ServiceIndexes()) {
    bool present = false;
    const std::string want = spec.columns;
    sqlet::Rows rows = pool.Query(
        "SELECT index_name AS name, GROUP_CONCAT(column_name ORDER BY seq_in_index SEPARATOR ',') AS cols "
        "FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = ? "
        "GROUP BY index_name",
        {spec.table});
    // Returning false stops the fetch once an existing index qualifies.
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      const std::string cols = r.Str("cols");
      // With want "biotope,hd_meta_no", the cols "biotope,hd_meta_no,created" count, because a
      // comma follows the prefix; "biotope,hd_meta_no2" and "biotope" do not.
      bool same_lead = cols.compare(0, want.size(), want) == 0 && (cols.size() == want.size() || cols[want.size()] == ',');
      // An index of the same name counts as present even if its columns differ, so CREATE INDEX
      // never collides with it.
      if (r.Str("name") == spec.name || same_lead) present = true;
      return !present;
    });
    if (present) continue;
    // Names and columns are the fixed ones above; nothing from outside reaches the text.
    pool.Exec(std::string("CREATE INDEX `") + spec.name + "` ON `" + spec.table + "` (" + spec.columns + ")");
    out << "init index: " << spec.table << "." << spec.name << "\n";
    out.flush();
  }
}

std::unique_ptr<sqlet::Pool> OpenPool(const Config& cfg, const sqlet::PoolOptions& options) {
  sqlet::DSN dsn;
  dsn.host = cfg.DBHost;
  dsn.port = 3306;
  dsn.user = cfg.DBUser;
  dsn.pass = cfg.DBPass;
  dsn.db = cfg.DBName;
  // The port is always 3306; only host, user, password and database come from the configuration.
  dsn.options = {{"clientFoundRows", "true"}, {"interpolateParams", "true"}, {"parseTime", "true"}, {"loc", "Local"}};
  return dsn.Connect(options);
}

void InitDB(const Config& cfg) {
  g_owned = OpenPool(cfg, sqlet::PoolOptions{});
  g_pool = g_owned.get();
  initSchema(*g_pool, std::cout);
  initIndexes(*g_pool, std::cout);
}

}  // namespace service

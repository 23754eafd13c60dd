#include "base/store.h"

#include <iostream>

#include "base/schema_files.h"
#include "sqlet/sqlet.h"

namespace service {

namespace {
sqlet::Pool* g_pool = nullptr;  // set once during start-up, before any worker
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
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      const std::string cols = r.Str("cols");
      bool same_lead = cols.compare(0, want.size(), want) == 0 && (cols.size() == want.size() || cols[want.size()] == ',');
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

}  // namespace service

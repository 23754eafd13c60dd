/*
 * Holds the process-wide pool pointer and the start-up steps that shape the service's own tables.
 * initSchema runs every baseline definition in one transaction, initPrimaryKeys gives each
 * existing own table a primary key, and initIndexes adds lookup indexes an older table may lack.
 * The last two read information_schema first, so a second run changes nothing. OwnTables derives
 * table names from the schema file names, so only tables with a baseline file are ever keyed.
 */
#include "base/store.h"

#include <iostream>

#include "base/schema_files.h"
#include "sqlet/sqlet.h"

namespace base {

namespace {
// Not owned; DB raises kelog::Error until SetDB installs a pool, and again if SetDB is given
// nullptr.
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
      // Flushed per line so the last table named is visible even when its statement then hangs or
      // raises.
      out.flush();
      tx.Exec(f.text);
    }
  });
}

// Built once on first call; the vector and its string literals live for the whole process.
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
      // A match needs the index to start with exactly the wanted columns: want "status" matches
      // "status" and "status,at", but not "status_code", because the character after the prefix
      // must be ',' or the end.
      bool same_lead = cols.compare(0, want.size(), want) == 0 && (cols.size() == want.size() || cols[want.size()] == ',');
      if (r.Str("name") == spec.name || same_lead) present = true;
      // Returning false stops the fetch at the first matching index.
      return !present;
    });
    if (present) continue;
    // Names and columns are the fixed ones above; nothing from outside reaches the text.
    pool.Exec(std::string("CREATE INDEX `") + spec.name + "` ON `" + spec.table + "` (" + spec.columns + ")");
    out << "init index: " << spec.table << "." << spec.name << "\n";
    out.flush();
  }
}

std::vector<std::string> OwnTables() {
  std::vector<std::string> out;
  for (const SchemaFile& f : SchemaFiles()) {
    std::string name = f.name;
    // "resource.sql" becomes "resource"; a name without ".sql" is kept whole.
    if (name.ends_with(".sql")) name.resize(name.size() - 4);
    out.push_back(name);
  }
  return out;
}

void initPrimaryKeys(sqlet::Pool& pool, std::ostream& out) {
  for (const std::string& table : OwnTables()) {
    auto has_pk = pool.QueryRow(
        "SELECT COUNT(*) AS n FROM information_schema.table_constraints "
        "WHERE table_schema = DATABASE() AND table_name = ? AND constraint_type = 'PRIMARY KEY'",
        {table});
    auto exists = pool.QueryRow(
        "SELECT COUNT(*) AS n FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?",
        {table});
    // An own table not created yet is skipped, as is one that already has a primary key, which is
    // what makes a rerun do nothing.
    if (!exists || exists->Int("n") == 0 || (has_pk && has_pk->Int("n") > 0)) continue;
    // Unique keys whose columns are all NOT NULL, by name so the choice is the same every run.
    std::string key, cols;
    sqlet::Rows rows = pool.Query(
        "SELECT s.index_name AS name, GROUP_CONCAT(s.column_name ORDER BY s.seq_in_index SEPARATOR ',') AS cols, "
        "SUM(c.is_nullable = 'YES') AS nullable "
        "FROM information_schema.statistics s JOIN information_schema.columns c "
        "ON c.table_schema = s.table_schema AND c.table_name = s.table_name AND c.column_name = s.column_name "
        "WHERE s.table_schema = DATABASE() AND s.table_name = ? AND s.non_unique = 0 "
        "GROUP BY s.index_name ORDER BY s.index_name",
        {table});
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      // A key with any nullable column cannot become the primary key; the rows come ordered by
      // index name, so the first qualifying name is chosen.
      if (r.Int("nullable") != 0) return true;
      key = r.Str("name");
      cols = r.Str("cols");
      return false;
    });
    std::string alter = "ALTER TABLE " + sqlet::QuoteName(table);
    if (!key.empty()) {
      std::string quoted;
      size_t start = 0;
      // Splits cols at commas, taking the last piece too: "name,zorid" (size 10) yields "name",
      // then "zorid" with start 5, after which start is 11 and the loop ends.
      while (start <= cols.size()) {
        size_t end = cols.find(',', start);
        if (end == std::string::npos) end = cols.size();
        quoted += (quoted.empty() ? "" : ",") + sqlet::QuoteName(cols.substr(start, end - start));
        start = end + 1;
      }
      // Dropping the unique key and adding the primary key in one ALTER leaves the table never
      // without a key on those columns.
      alter += " DROP INDEX " + sqlet::QuoteName(key) + ", ADD PRIMARY KEY (" + quoted + ")";
    } else {
      cols = "ranvel_row_id";
      alter += " ADD COLUMN `ranvel_row_id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT INVISIBLE, "
               "ADD PRIMARY KEY (`ranvel_row_id`)";
    }
    pool.Exec(alter);
    // cols is the new key's columns in both branches, so the line shows what the key is made of.
    out << "init primary key: " << table << "(" << cols << ")\n";
    out.flush();
  }
}

}  // namespace base

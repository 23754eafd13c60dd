// The service's table definitions and migrations, compiled into the program from schema/.
#pragma once

#include <string>
#include <vector>

namespace base {

struct SchemaFile {
  std::string name;  // file name, e.g. "resource.sql"
  std::string text;  // a baseline file holds one CREATE TABLE IF NOT EXISTS statement
};

// The baseline tables (schema/*.sql), in file-name order.
const std::vector<SchemaFile>& SchemaFiles();

// The numbered migrations (schema/migrations/NNNN_<name>.sql), in file-name order; each text
// holds one or more statements.
const std::vector<SchemaFile>& MigrationFiles();

}  // namespace base

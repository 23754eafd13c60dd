// The service's table definitions, compiled into the program from schema/*.sql.
#pragma once

#include <string>
#include <vector>

namespace base {

struct SchemaFile {
  std::string name;  // file name, e.g. "resource.sql"
  std::string text;  // one CREATE TABLE IF NOT EXISTS statement
};

// In file-name order.
const std::vector<SchemaFile>& SchemaFiles();

}  // namespace base

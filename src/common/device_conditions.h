// The device filter and page window of a list request, shared by the device lists (devices)
// and the sensor lists (sensors): one builder, so both read `zorid`, `page` and `limit` alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ruta/parser.h"
#include "sqlet/value.h"

namespace common {

struct DeviceConditions {
  // SQL fragments, each paired in order with its arguments in args; joined with " AND " after
  // " WHERE ". Empty when no `zorid` filter applies.
  std::vector<std::string> conds;
  sqlet::Args args;
  int64_t page = 1;    // the `page` asked for, bounded (ListPage)
  int64_t limit = 10;  // the `limit` asked for, bounded (ListPage)
  int64_t offset = 0;  // limit × (page − 1)
};

// From the parsed arguments: the `zorid` filter — "(zorid LIKE ?)" when its first value holds
// a "%", else "(zorid=?)", with that value as text; nothing when `zorid` is absent or empty —
// and the page window of ListPage.
DeviceConditions getConditionsDevice(const ruta::Result& args);

// " WHERE " and the conditions joined with " AND ", or "" for none.
std::string WhereClause(const std::vector<std::string>& conds);

}  // namespace common

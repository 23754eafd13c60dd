// Row-wise helpers on top of Operator: reading rows as Records and the generic UPDATE.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sqlet/operator.h"
#include "sqlet/record.h"
#include "sqlet/rows.h"

namespace sqlet {

// Hands each row of rows to fn as a Record of text or null values; when two result
// columns share a name the later one wins. Stops when fn returns false. The cursor is
// closed in every case, also when fn or the cursor raises; cursor errors raise.
void FetchRow(Rows& rows, const std::function<bool(Record&)>& fn);

// For each row: the key columns, in the order of keys, become the conditions
// "(`k`=?)", or "(`k` IS NULL)" when the row lacks the key or holds null for it, and are
// removed from the caller's row; a row left without columns is skipped; every other
// column becomes "`c`=?" or "`c`=NULL". Runs
//   UPDATE `table` SET <sets joined by ","> WHERE <conditions joined by " AND ">
// with the set arguments first, and returns the total of rows matched.
// Given the Pool it runs all rows in one transaction of its own (rolled back when a
// statement fails); given a Tx it works inside it and leaves its end to the owner; any
// other Operator raises. Returns 0 at once for no rows or no keys.
// table and column names must come from the service's own code, never from a request.
int64_t UpdateRows(Operator& op, const std::string& table, std::vector<Record>& rows,
                   const std::vector<std::string>& keys);

// `name`, with backquotes inside the name doubled.
std::string QuoteName(std::string_view name);

}  // namespace sqlet

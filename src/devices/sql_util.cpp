/*
 * Runs a query and reads the first column of the first row as an integer, closing the rows before
 * it returns.
 */
#include "devices/sql_util.h"

#include "common/number_text.h"
#include "sqlet/rows.h"

namespace devices {

int64_t QueryCount(sqlet::Operator& op, std::string_view query, const sqlet::Args& args) {
  sqlet::Rows rows = op.Query(query, args);
  int64_t n = 0;
  if (rows.Next()) {
    sqlet::Value v = rows.Get(0);
    // A value that is not text, or text that does not parse, counts as 0.
    if (const std::string* t = v.Text()) n = common::ReadInt(*t).value_or(0);
  }
  rows.Close();
  return n;
}

}  // namespace devices

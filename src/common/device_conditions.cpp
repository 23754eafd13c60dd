/*
 * Builds the optional zorid condition and the ListPage window shared by the device and sensor list
 * queries, and joins conditions into a WHERE clause.
 */
#include "common/device_conditions.h"

#include "common/paging.h"

namespace common {

DeviceConditions getConditionsDevice(const ruta::Result& args) {
  DeviceConditions c;
  std::string zorid = args.FirstString("zorid");
  if (!zorid.empty()) {
    // "70%" becomes a LIKE pattern and "7001" an exact match; the value is always bound as an
    // argument.
    c.conds.push_back(zorid.find('%') != std::string::npos ? "(zorid LIKE ?)" : "(zorid=?)");
    c.args.emplace_back(zorid);
  }
  PageWindow page = ListPage(args);
  c.page = page.page;
  c.limit = page.limit;
  c.offset = page.offset;
  return c;
}

std::string WhereClause(const std::vector<std::string>& conds) {
  if (conds.empty()) return "";
  std::string out = " WHERE ";
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i) out += " AND ";
    out += conds[i];
  }
  return out;
}

}  // namespace common

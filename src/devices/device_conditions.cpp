/*
 * Builds the zorid filter and paging window of a device query. Conditions and their bound
 * arguments are collected together in DeviceConditions, and WhereClause joins them.
 */
#include "devices/device_conditions.h"

namespace service {

DeviceConditions getConditionsDevice(const ruta::Result& args) {
  DeviceConditions c;
  std::string zorid = args.FirstString("zorid");
  if (!zorid.empty()) {
    // A zorid holding % is matched as a LIKE pattern, otherwise exactly.
    c.conds.push_back(zorid.find('%') != std::string::npos ? "(zorid LIKE ?)" : "(zorid=?)");
    c.args.emplace_back(zorid);
  }
  c.limit = args.FirstInteger("limit");
  // Wrapping arithmetic: absurd arguments give an absurd window, which the database refuses.
  c.offset = static_cast<int64_t>(static_cast<uint64_t>(c.limit) *
                                  (static_cast<uint64_t>(args.FirstInteger("page")) - 1));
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

}  // namespace service

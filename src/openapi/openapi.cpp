/*
 * Queues one record for the sender as an openapi_data row in the first state. Because of ON
 * DUPLICATE KEY UPDATE id=id, a repeated id leaves the existing row alone instead of failing.
 */
#include "openapi/openapi.h"

#include <string_view>

#include "sqlet/operator.h"

namespace openapi {

namespace {

constexpr std::string_view kInsertQueued =
    "INSERT INTO openapi_data (id,type,status,props,created) VALUES (?,?,?,?,?) "
    "ON DUPLICATE KEY UPDATE id=id";

}  // namespace

void QueueOpenapiData(sqlet::Operator& db, const std::string& id, const std::string& type, const std::string& props,
                      int64_t created_ms) {
  db.Exec(kInsertQueued, {id, type, ToInt(OpenapiState::kFirst), props, created_ms});
}

}  // namespace openapi

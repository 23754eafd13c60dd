// The openapi subsystem: forwards heartbeats and resource records to partner platforms (the
// collector, the sender with its retry schedule, the clean-up) and serves the settings
// endpoints. Namespace openapi.
//
// Owns openapi_data: other subsystems queue a record with QueueOpenapiData and never write the
// table themselves. Reads heartbeat (heartbeats to forward). May depend on common (worker
// loop) and base (pool, endpoints).
#pragma once

#include <cstdint>
#include <string>

namespace sqlet {
class Operator;
}

namespace openapi {

// openapi_data.status. `counts` beside it is the number of delivery attempts made.
enum class OpenapiState : int64_t {
  kFirst = 1,    // to be sent for the first time
  kRetry = 2,    // a delivery was refused; sent again on the retry schedule
  kGivenUp = 3,  // refused too often; never sent again
  kSent = 4,     // delivered
};

constexpr int64_t ToInt(OpenapiState s) { return static_cast<int64_t>(s); }

// Queues a record for the sender: a row of openapi_data with this id, type ("ircam_data",
// "ircam_hb", "station_hb"), body and created (Unix ms), state kFirst and no attempt made. A
// row with this id already there is kept as it is, so a caller that derives the id from its
// input can redo its unit of work without queuing twice. Runs on db (a transaction of the
// caller's, or the pool). Raises on a database failure.
void QueueOpenapiData(sqlet::Operator& db, const std::string& id, const std::string& type, const std::string& props,
                      int64_t created_ms);

}  // namespace openapi

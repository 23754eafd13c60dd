// The ondemand subsystem: users ask for the HD image or short video of a photo; the request
// API queues the request, the dispatcher orders it from the upstream service, the order check
// and the time-out follow it, and the progress texts describe it. Namespace ondemand.
//
// Owns sync_resource and sync_resource_queue (states in ondemand/sync_state.h): other
// subsystems read them and change them only through the calls below. Reads resource (states
// in common/resource_status.h) and device. May depend on common (worker loop, paging, resource
// states) and base (pool, endpoints). Never on ingest, which calls it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ondemand/sync_state.h"

namespace sqlet {
class Operator;
}

namespace ondemand {

// The file of a request arrived: the request of this kind (kHd or kVideo) whose meta number is
// meta_no in habitat biotope moves to SyncState::kReceived with its arrival time at_ms (Unix
// ms). Nothing changes when there is no such request. Runs on db (the caller's transaction, so
// the state moves together with the resource row). Raises on a database failure.
void MarkRequestReceived(sqlet::Operator& db, SyncKind kind, const std::string& biotope, const std::string& meta_no,
                         int64_t at_ms);
// The same for the requests of several meta numbers of one habitat, in one statement.
void MarkRequestsReceived(sqlet::Operator& db, SyncKind kind, const std::string& biotope,
                          const std::vector<std::string>& meta_nos, int64_t at_ms);

}  // namespace ondemand

// The heartbeat collector: turns the camera and station heartbeats the upstream service
// records in `heartbeat` into open-API messages, tries each once at once, and records it in
// `openapi_data` for the sender's retry schedule.
//
// Progress: the mark is the `created` value of the last heartbeat handled. Heartbeats are
// taken in `created` order, at most kHeartbeatBatch a pass, and the mark moves past a
// `created` value only when every heartbeat with that value is handled, so ties are never
// split between passes (a batch that would cut a tie ends before it; a tie larger than a
// whole batch is taken whole). Nothing holds the mark back for good:
//  - heartbeats of other types are passed over;
//  - a heartbeat whose props are not a JSON object, or a camera heartbeat whose habitat
//    has no "-", is logged and passed over;
//  - a delivery that fails at the transport level, or gets a reply that is not JSON, is
//    logged and recorded as pending (status 1, counts 0: no attempt was answered), which the
//    sender tries at its next pass; once a URL failed so in a pass, the pass records the rest
//    of its messages the same way without trying, so one broken partner costs one request a
//    pass, not one per heartbeat.
// A database failure ends the pass with the mark before the heartbeat being handled, which
// the next pass reads again.
//
// Nothing is sent twice when a pass is redone (after a crash before the mark was saved): the
// id of a heartbeat's row is derived from the heartbeat, and a heartbeat whose row exists is
// neither sent nor recorded again.
//
// Thread-safety: one collector task; passes share nothing but the database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/outbound.h"
#include "openapi/settings_files.h"
#include "sys/clock.h"

namespace http {
class Client;
}

namespace common {
class WorkerLoop;
}

namespace openapi {

inline constexpr int kHeartbeatBatch = 100;
inline constexpr std::chrono::milliseconds kCollectorSleep = std::chrono::seconds(1);

struct CollectorPassStats {
  int read = 0;      // heartbeats read
  int recorded = 0;  // openapi_data rows made
  int passed = 0;    // heartbeats of other types or that could not be built
};

// The id of the openapi_data row of a heartbeat: a version-4-shaped UUID made from the MD5 of
// the kind and the heartbeat's device_id, created and props, so the same heartbeat always
// gets the same id.
std::string HeartbeatMessageId(const char* kind, int64_t device_id, int64_t created, const std::string& props);

// One pass from *mark, which it advances as heartbeats are handled (also when the pass
// raises part way). Times of new rows come from clock. Raises on database failures.
CollectorPassStats CollectorPass(const cfgOpenapi& urls, http::Client& client, const sys::Clock& clock,
                                 int64_t* mark);

// The collector loop: reads the mark from progress_path (loadProgress); then a pass from the
// later of that mark and the shared one (loadSharedMark), the mark saved to the file
// (saveProgress) and to the shared row (saveSharedMark), kCollectorSleep, and again. A pass
// or a save that fails is logged and followed by the loop's back-off; the mark reached
// before a failure is saved too (to the row only when the database still answers). A mark file that exists but cannot be read or parsed stops the collector before its
// first pass, with a log record saying so: the result is then null. The clock and sleeper
// must outlive the loop.
// Deliveries go through a partner client under rule (no redirects; a refused address is a
// delivery that got no answer: the message stays pending, no attempt counted).
std::unique_ptr<common::WorkerLoop> MakeCollector(const cfgOpenapi& urls, const std::string& progress_path,
                                          const sys::Clock& clock, sys::Sleeper& sleeper,
                                          const http::OutboundRule& rule);

// MakeCollector, then `passes` passes when passes >= 0 (tests), forever otherwise.
void RunCollector(const cfgOpenapi& urls, const std::string& progress_path, sys::Clock& clock,
                  sys::Sleeper& sleeper, int64_t passes, const http::OutboundRule& rule);

}  // namespace openapi

// The sender and the clean-up of `openapi_data`.
//
// Row states: 1 to be sent for the first time, 2 a delivery failed and it is sent again,
// 3 given up, 4 delivered. `counts` is the number of attempts made.
//
// Retry schedule, by counts and the row's age (now minus created): counts 1 waits until the
// row is 1 day old, counts 2 until it is 3 days old, any other counts is sent at the next
// pass. After a refused delivery (a decoded reply without code 200 and success true) the row
// goes to 3 when it was at 2 with counts above 2, else to 2; every attempt adds 1 to counts.
//
// A delivery that fails at the transport level, or gets a reply that is not JSON, changes
// nothing: the row is tried again at the next pass, and the pass goes on with the next row.
// Once a URL failed so in a pass, the pass leaves the rest of that URL's rows for the next
// one, so one dead or babbling partner costs one request a pass. A row that failed so is
// remembered (in memory, by the sender task) and tried after the rows
// not yet failed in later passes, so one message the partner always drops cannot keep the
// rows behind it waiting. Failures are logged once per URL and pass, with their number.
//
// Thread-safety: one sender task and one clean-up task; they share only the database. The
// collector makes rows with counts 1, which the sender leaves alone for a day, so the two
// never send one message at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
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

inline constexpr int64_t kFirstRetryAgeMs = 86400000;    // 1 day
inline constexpr int64_t kSecondRetryAgeMs = 259200000;  // 3 days
inline constexpr int64_t kFinishedKeepMs = 2592000000;   // 30 days
inline constexpr std::chrono::milliseconds kSenderSleep = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kCleanupSleep = std::chrono::hours(24);

// Whether a pending row with these counts and created (Unix ms) is due at now_ms.
bool RetryDue(int64_t counts, int64_t created_ms, int64_t now_ms);
// The status after a refused delivery of a row in status with counts (before the attempt).
int64_t StatusAfterRefusal(int64_t status, int64_t counts);

struct SenderPassStats {
  int pending = 0;      // rows in status 1 or 2
  int attempted = 0;    // deliveries tried
  int delivered = 0;    // now 4
  int refused = 0;      // now 2 or 3
  int failed = 0;       // transport failures and undecodable replies (rows unchanged)
  int left = 0;         // left for the next pass: URL down in this pass
};

// The ids of pending rows whose last attempt failed at the transport level; kept by the
// sender task from pass to pass. Not thread-safe: one sender owns it.
using DeferredRows = std::set<std::string>;

// One pass over the pending rows, oldest first, except that rows in *deferred (when given)
// come after the others. The pass adds the rows that fail at the transport level to
// *deferred and drops those no longer pending or now answered. The listing leaves the bodies
// out; they are read in groups (at most 100 rows, about 8 MiB), and each outcome is one
// UPDATE of its row. Raises on database failures.
SenderPassStats SenderPass(const cfgOpenapi& urls, http::Client& client, const sys::Clock& clock,
                           DeferredRows* deferred = nullptr);

// Deletes the rows in status 3 or 4 made more than 30 days before now. Returns the number
// deleted. Raises on database failures.
int CleanupPass(const sys::Clock& clock);

// The loops: a pass, then kSenderSleep (kCleanupSleep); a pass that fails (the database)
// is logged and followed by the loop's back-off. The clock and sleeper must outlive them.
// The sender delivers through a partner client under rule (no redirects; a refused address is
// a transport failure: the row stays pending and no attempt is counted).
std::unique_ptr<common::WorkerLoop> MakeSender(const cfgOpenapi& urls, const sys::Clock& clock, sys::Sleeper& sleeper,
                                               const http::OutboundRule& rule);
std::unique_ptr<common::WorkerLoop> MakeCleanup(const sys::Clock& clock, sys::Sleeper& sleeper);

// The loops above, `passes` passes when passes >= 0 (tests), forever otherwise.
void RunSender(const cfgOpenapi& urls, sys::Clock& clock, sys::Sleeper& sleeper, int64_t passes,
               const http::OutboundRule& rule);
void RunCleanup(sys::Clock& clock, sys::Sleeper& sleeper, int64_t passes = -1);

}  // namespace openapi

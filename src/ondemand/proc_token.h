// The upstream session token: a process-wide slot that one worker refreshes every minute
// and the on-demand workers read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "common/worker.h"
#include "ondemand/settings.h"
#include "sys/clock.h"

namespace ondemand {

// One atomically replaced JSON value. It is empty until the first Store and is never
// cleared. Once it holds a value of one JSON kind (text, number, bool, array, object), a
// value of another kind cannot be stored, nor can null: such a Store raises and leaves the
// old value. Thread-safe; readers never see a half-written value.
class TokenSlot {
 public:
  void Store(boost::json::value v);
  // The value held, or null when nothing was stored yet.
  std::shared_ptr<const boost::json::value> Load() const;

 private:
  std::atomic<std::shared_ptr<const boost::json::value>> value_;
};

// The process-wide slot.
TokenSlot& TorvToken();

// The current token as text. Raises kelog::Error when no token was received yet or the
// upstream sent one that is not a text.
std::string CurrentTorvToken();

// Waits, in steps of one second on sleeper, until slot holds a value or limit has passed;
// true when it holds one. For the workers that start together with the updater and would
// otherwise fail their first pass for want of a token that is only moments away.
bool AwaitTorvToken(sys::Sleeper& sleeper, std::chrono::seconds limit, const TokenSlot& slot = TorvToken());

// One fetch: GET settings.torv_host + "/api/login" and keep the "token" of a good reply.
// Raises on a transport failure, a body that is not the login reply, or a "data" that is
// not an object; logs "get token failed, code:{{code}}" for an HTTP status other than 200
// and "get token failed" (with the upstream's "mesg") for a reply code other than 200.
// Any failure leaves the slot as it was.
void FetchTorvToken(const OndemandSettings& settings, TokenSlot& slot = TorvToken());

// The worker loop "torv_token": fetch, then 60 s; a fetch that raised (logged once in the
// default log file) is followed by the loop's back-off instead.
std::unique_ptr<common::WorkerLoop> TorvTokenLoop(const OndemandSettings& settings, const sys::Clock& clock,
                                          sys::Sleeper& sleeper);
// Runs the loop for `passes` fetches, or for ever when negative (tests); the real clock
// stamps its stats.
void RunTorvTokenUpdater(const OndemandSettings& settings, sys::Sleeper& sleeper, int64_t passes = -1);

// Starts the loop on its own thread with the real clock and sleeper. Returns at once.
void startTorvTokenUpdater(const OndemandSettings& settings);

}  // namespace ondemand

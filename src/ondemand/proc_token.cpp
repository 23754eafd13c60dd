/*
 * Keeps the upstream session token in one process-wide TokenSlot that a worker loop refreshes, and
 * lets other workers read or wait for it. FetchTorvToken builds the login URL with TorvUrl, sends
 * it with TorvGet, decodes the reply with DecodeTorvResp and stores its data.token.
 * TokenSlot::Store refuses null and any change of JSON kind, so once a text token is held it stays
 * a text for CurrentTorvToken. TorvTokenLoop wraps one fetch per pass in a WorkerLoop.
 * RunTorvTokenUpdater runs that loop on the calling thread, and startTorvTokenUpdater hands it to
 * StartWorker.
 */
#include "ondemand/proc_token.h"

#include <chrono>

#include "common/worker.h"
#include "kelog/kelog.h"
#include "ondemand/torv_client.h"

namespace ondemand {

namespace {

// JSON kinds as the slot compares them: all numbers are one kind.
int KindClass(const boost::json::value& v) {
  // int64, uint64 and double all map to 1, so a slot holding 7 accepts 2.5 or a uint64 but refuses
  // "7" (class 2).
  switch (v.kind()) {
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return 1;
    case boost::json::kind::string:
      return 2;
    case boost::json::kind::bool_:
      return 3;
    case boost::json::kind::array:
      return 4;
    case boost::json::kind::object:
      return 5;
    case boost::json::kind::null:
      break;
  }
  // Only null reaches this, and Store refuses null before comparing, so a held value never has
  // class 0.
  return 0;
}

}  // namespace

void TokenSlot::Store(boost::json::value v) {
  if (v.is_null()) throw kelog::Error("token slot: store of a null value");
  // One writer (the updater task), so the check and the store need no loop.
  std::shared_ptr<const boost::json::value> old = value_.load();
  // An empty slot accepts any non-null kind. Holding "abc" and storing 5 compares class 2 with
  // class 1, raises, and keeps "abc".
  if (old && KindClass(*old) != KindClass(v))
    throw kelog::Error("token slot: store of a value of another type than the one held");
  // Readers that already loaded the old pointer keep that value alive until they drop it; later
  // Loads see the new one.
  value_.store(std::make_shared<const boost::json::value>(std::move(v)));
}

std::shared_ptr<const boost::json::value> TokenSlot::Load() const { return value_.load(); }

TokenSlot& TorvToken() {
  // Never destroyed: the worker threads read it until the process is gone.
  static TokenSlot* slot = new TokenSlot;
  return *slot;
}

std::string CurrentTorvToken() {
  std::shared_ptr<const boost::json::value> v = TorvToken().Load();
  // No token is what an unreachable upstream leaves behind: a state of the field, not a fault.
  if (!v) throw kelog::Error("no upstream token yet", kelog::kExpected);
  if (!v->is_string()) throw kelog::Error("upstream token is not a text");
  return std::string(v->get_string());
}

bool AwaitTorvToken(sys::Sleeper& sleeper, std::chrono::seconds limit, const TokenSlot& slot) {
  constexpr std::chrono::seconds kStep{1};
  // The slot is checked before each sleep. With limit 3 and no token it sleeps at waited 0, 1 and
  // 2, then returns false at 3. With limit 0 it returns false without sleeping. A token stored
  // during the last sleep is seen before the limit test, so it returns true.
  for (std::chrono::seconds waited{0}; !slot.Load(); waited += kStep) {
    if (waited >= limit) return false;
    sleeper.Sleep(kStep);
  }
  return true;
}

void FetchTorvToken(const OndemandSettings& settings, TokenSlot& slot) {
  // The query is empty, so the URL is the host followed by the login path.
  std::string url = TorvUrl(settings.torv_host, kTorvLoginPath, {});
  TorvReply reply = TorvGet(url);
  // A non-200 status is logged, not raised, so the loop keeps its regular 60 s wait and the slot
  // is unchanged.
  if (reply.status != 200) {
    kelog::Log("get token failed, code:{{code}}", {"code", reply.status});
    return;
  }
  torvResp resp = DecodeTorvResp(reply.body);
  if (resp.code != 200) {
    kelog::Log("get token failed", {"error", resp.mesg});
    return;
  }
  if (!resp.data.is_object()) throw kelog::Error("login reply: data is not an object");
  const boost::json::object& data = resp.data.get_object();
  // A reply without "token" stores nothing and logs nothing. A null or non-text token makes Store
  // raise while the slot holds a text.
  if (auto it = data.find("token"); it != data.end()) slot.Store(it->value());
}

std::unique_ptr<common::WorkerLoop> TorvTokenLoop(const OndemandSettings& settings, const sys::Clock& clock,
                                          sys::Sleeper& sleeper) {
  return std::make_unique<common::WorkerLoop>(common::WorkerOptions{.name = "torv_token", .log_pairs = {}},
                                      [settings] {
                                        // Uses the default slot, the process-wide one. An
                                        // exception leaves the lambda, so the WorkerLoop applies
                                        // its back-off instead of the 60 s.
                                        FetchTorvToken(settings);
                                        return common::PassResult::Good(std::chrono::seconds(60));
                                      },
                                      clock, sleeper);
}

void RunTorvTokenUpdater(const OndemandSettings& settings, sys::Sleeper& sleeper, int64_t passes) {
  // Blocks the caller until the requested passes are done.
  TorvTokenLoop(settings, sys::RealClock(), sleeper)->Run(passes);
}

void startTorvTokenUpdater(const OndemandSettings& settings) {
  common::StartWorker(common::group::kOndemand, TorvTokenLoop(settings, sys::RealClock(), sys::RealSleeper()));
}

}  // namespace ondemand

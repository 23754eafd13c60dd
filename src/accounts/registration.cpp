/*
 * Wires the accounts endpoints onto a mux and starts the worker that prunes audit and throttle
 * rows. Every endpoint that needs the client address shares one ClientAddr object, which
 * RegisterLogin replaces from settings.
 */
#include "accounts/registration.h"

#include <memory>

#include "accounts/api_account.h"
#include "accounts/api_login.h"
#include "accounts/audit.h"
#include "accounts/throttle.h"
#include "base/store.h"
#include "common/worker.h"
#include "ruta/handler.h"
#include "sqlet/sqlet.h"

namespace accounts {

namespace {
// Replaced only by registration, before serving; the endpoints point at it.
ClientAddr& ClientSlot() {
  static ClientAddr clients({});
  return clients;
}
}  // namespace

const ClientAddr& Clients() { return ClientSlot(); }

void RegisterLogin(http::ServeMux& mux, const Settings& settings) {
  // Assigns into the existing object rather than making a new one, so the pointers handed to the
  // endpoints stay valid whichever register call runs first.
  ClientSlot() = ClientAddr(settings.trusted_proxies);
  // Function statics give one endpoint object per process; its settings are copied again on each
  // call.
  static apiLogin login;
  login.settings = settings;
  login.clients = &ClientSlot();
  ruta::Register(login, mux);
}

void RegisterAccountEndpoints(http::ServeMux& mux, const Settings& settings) {
  static apiLogout logout;
  logout.clients = &ClientSlot();
  ruta::Register(logout, mux);
  static apiAccount account;
  account.settings = settings;
  account.clients = &ClientSlot();
  ruta::Register(account, mux);
  static apiPassword password;
  password.settings = settings;
  password.clients = &ClientSlot();
  ruta::Register(password, mux);
  static apiAudit audit;
  ruta::Register(audit, mux);
}

int64_t KeepPass(int64_t keep_days, const sys::Clock& clock) {
  constexpr int kBatch = 1000;
  // Caps one pass at 20 × 1000 = 20000 audit rows.
  constexpr int kRounds = 20;  // at most this many batches per pass: the next pass goes on
  int64_t n = 0;
  for (int i = 0; i < kRounds; ++i) {
    const int64_t d = PruneAudit(base::DB(), keep_days, kBatch);
    n += d;
    // A batch shorter than kBatch means no older rows are left.
    if (d < kBatch) break;
  }
  for (int i = 0; i < kRounds; ++i) {
    const int64_t d = LoginThrottle(&clock).Prune(base::DB());
    n += d;
    // The same stopping rule applies to throttle rows, counted against kBatch.
    if (d < kBatch) break;
  }
  return n;
}

void StartAccountsWorker(const Settings& settings) {
  const int64_t keep_days = settings.audit_keep_days;
  auto pass = [keep_days] {
    // Each pass reports how many rows it deleted, along with a one-hour interval.
    return common::PassResult::Good(std::chrono::hours(1), KeepPass(keep_days, sys::RealClock()));
  };
  common::StartWorker(common::group::kEveryInstance,
                      std::make_unique<common::WorkerLoop>(common::WorkerOptions{"auditKeep", {}}, pass,
                                                           sys::RealClock(), sys::RealSleeper()));
}

}  // namespace accounts

/*
 * Builds the two alert worker loops and starts them. Each loop's pass lambda captures db, settings
 * and clock by reference, so they must outlive the loop. startAlerts keeps the settings in a
 * file-level copy that lasts for the process and hands that copy to both loops.
 */
#include "alerts/alert_workers.h"

#include "alerts/alert_pass.h"
#include "base/store.h"
#include "common/worker.h"
#include "http/client.h"
#include "http/outbound.h"
#include "kelog/kelog.h"

namespace alerts {

namespace {
// Written once by startAlerts before the workers start and before serving; read-only after.
Settings g_settings;
}  // namespace

std::unique_ptr<common::WorkerLoop> MakeAlertLoop(sqlet::Pool& db, const Settings& settings,
                                                   const sys::Clock& clock, sys::Sleeper& sleeper) {
  // The pass always reports success and asks for the next run after settings.interval, truncated
  // to milliseconds; it logs only when something changed.
  auto pass = [&db, &settings, &clock] {
    PassCounts c = AlertPass(db, clock.Now(), settings);
    if (c.opened || c.reopened || c.cleared) {
      kelog::Log("alerts: {{opened}} opened, {{reopened}} reopened, {{cleared}} cleared",
                 {"opened", c.opened, "reopened", c.reopened, "cleared", c.cleared});
    }
    return common::PassResult::Good(std::chrono::duration_cast<common::Millis>(settings.interval));
  };
  return std::make_unique<common::WorkerLoop>(common::WorkerOptions{"alerts", {}}, pass, clock, sleeper);
}

std::unique_ptr<common::WorkerLoop> MakeDeliveryLoop(sqlet::Pool& db, const Settings& settings, PostFn post,
                                                      const sys::Clock& clock, sys::Sleeper& sleeper) {
  // post is moved into the lambda, so the loop owns the poster.
  auto pass = [&db, &settings, &clock, post = std::move(post)] {
    DeliveryPass(db, clock.Now(), settings, post);
    return common::PassResult::Good(kDeliveryInterval);
  };
  return std::make_unique<common::WorkerLoop>(common::WorkerOptions{"alertDelivery", {}}, pass, clock, sleeper);
}

void startAlerts(Settings settings) {
  // Stored before either loop starts, because both loops keep a reference to g_settings.
  g_settings = std::move(settings);
  for (const Webhook& w : g_settings.webhooks) {
    // Only logs each reason the outbound rule gives; the workers still start, and that endpoint's
    // rows are not removed. The URL is logged in redacted form.
    for (const std::string& why : http::RefusedTargets(w.url, g_settings.outbound)) {
      kelog::Log("alert webhook {{url}} refused by the outbound rule, its deliveries stay pending: {{why}}",
                 {"url", http::RedactUrl(w.url), "why", why});
    }
  }
  common::StartWorker(common::group::kAlerts, MakeAlertLoop(base::DB(), g_settings, sys::RealClock(), sys::RealSleeper()));
  common::StartWorker(
      common::group::kAlerts, MakeDeliveryLoop(base::DB(), g_settings, HttpPoster(kPostTimeout, g_settings.outbound), sys::RealClock(), sys::RealSleeper()));
}

}  // namespace alerts

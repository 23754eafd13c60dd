/*
 * Builds webhook bodies and signed headers and drains the alert_delivery queue. DeliveryPass lists
 * the distinct queued URLs, runs ServeEndpoint on one thread per URL and joins them all. Each
 * ServeEndpoint reads up to batch rows in id order and posts them one by one, stopping at the
 * first row not yet due, failed or refused. The threads share the pool, the post function and a
 * mutex guarding the counts and the first caught exception, which is rethrown after every join.
 */
#include "alerts/webhook.h"

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "http/client.h"
#include "kelog/kelog.h"
#include "ruta/json.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"

namespace alerts {

namespace {

int64_t Ms(sys::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Serves one endpoint's queue for one pass. Counts into counts under mu.
void ServeEndpoint(sqlet::Pool& db, int64_t now_ms, const std::string& url, const Settings& settings,
                   const PostFn& post, const DeliveryOptions& options, std::mutex& mu, DeliveryCounts& counts) {
  // Checked first, so rows of a removed webhook are deleted without a post and whatever their
  // next_at.
  const Webhook* hook = settings.Find(url);
  if (!hook) {
    sqlet::Result r = db.Exec("DELETE FROM alert_delivery WHERE url=?", {url});
    kelog::Log("alert webhook {{url}} is no longer configured: {{rows}} deliveries dropped",
               {"url", http::RedactUrl(url), "rows", r.rows_affected});
    std::lock_guard<std::mutex> lock(mu);
    counts.dropped += r.rows_affected;
    return;
  }
  sqlet::Rows rows = db.Query(
      "SELECT id, event, body, attempts, next_at FROM alert_delivery WHERE url=? ORDER BY id LIMIT ?",
      {url, options.batch});
  struct Row {
    int64_t id, attempts, next_at;
    std::string event, body;
  };
  std::vector<Row> queue;
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    queue.push_back({r.Int("id"), r.Int("attempts"), r.Int("next_at"), r.Str("event"), r.Str("body")});
    return true;
  });
  // The loop ends at the first failure or refusal, so a later row is never sent ahead of an
  // earlier undelivered one of the same URL.
  for (const Row& row : queue) {
    if (row.next_at > now_ms) return;  // the head waits out its back-off; the rest queue behind it
    std::string error;
    try {
      // now_ms / 1000 truncates to whole seconds; that is the X-Ranvel-Timestamp value the V2
      // signature covers.
      int status = post(url, row.body, WebhookHeaders(row.body, row.event, row.id, hook->secret, now_ms / 1000));
      if (status < 200 || status > 299) error = "status " + std::to_string(status);
    } catch (const http::AddressRefused& e) {
      // Not an attempt: nothing reached the endpoint. The row keeps its attempts and waits the
      // longest back-off step, so a refused endpoint costs one log line per step, and is
      // delivered once the configuration or the name's address changes.
      const std::string why = e.what();
      db.Exec("UPDATE alert_delivery SET next_at=?, last_error=? WHERE id=?",
              {now_ms + options.backoff_max.count(), why.substr(0, 255), row.id});
      kelog::Log("alert webhook {{url}}: delivery {{id}} held, the outbound rule refuses the address: {{error}}",
                 {"url", http::RedactUrl(url), "id", row.id, "error", why});
      std::lock_guard<std::mutex> lock(mu);
      ++counts.refused;
      return;
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error.empty()) {
      db.Exec("DELETE FROM alert_delivery WHERE id=?", {row.id});
      std::lock_guard<std::mutex> lock(mu);
      ++counts.delivered;
      continue;
    }
    // With the default options, a row failing for the third time gets attempts 3 and waits 40 s:
    // 10 s doubled twice.
    const int64_t attempts = row.attempts + 1;
    const int64_t next = now_ms + Backoff(attempts, options).count();
    db.Exec("UPDATE alert_delivery SET attempts=?, next_at=?, last_error=? WHERE id=?",
            {attempts, next, error.substr(0, 255), row.id});
    kelog::Log("alert webhook {{url}}: delivery {{id}} failed (attempt {{attempts}}): {{error}}",
               {"url", http::RedactUrl(url), "id", row.id, "attempts", attempts, "error", error});
    std::lock_guard<std::mutex> lock(mu);
    ++counts.failed;
    return;
  }
}

}  // namespace

std::string WebhookBody(AlertEvent event, const boost::json::object& alert) {
  boost::json::object body;
  body["event"] = EventName(event);
  body["alert"] = alert;
  return ruta::WriteJson(body, ruta::kCompactJson);
}

http::Headers WebhookHeaders(const std::string& body, const std::string& event, int64_t delivery_id,
                             const std::string& secret, int64_t sent_unix_s) {
  http::Headers h;
  const std::string ts = std::to_string(sent_unix_s);
  h.Set("Content-Type", "application/json");
  h.Set("X-Ranvel-Event", event);
  h.Set("X-Ranvel-Delivery", std::to_string(delivery_id));
  h.Set("X-Ranvel-Timestamp", ts);
  if (!secret.empty()) {
    h.Set("X-Ranvel-Signature", sys::HmacSha256Hex(secret, body));
    h.Set("X-Ranvel-Signature-V2", sys::HmacSha256Hex(secret, ts + "." + body));
  }
  return h;
}

PostFn HttpPoster(std::chrono::milliseconds timeout, const http::OutboundRule& rule) {
  // Thread-safe; shared by every endpoint's thread.
  auto client = std::make_shared<http::Client>(http::Client::PartnerOptions(rule));
  return [timeout, client](const std::string& url, const std::string& body, const http::Headers& headers) {
    http::Headers extra;
    // Content-Type is left out of the copied headers because Post takes it as its own argument.
    for (const auto& [k, v] : headers.All())
      if (k != "Content-Type") extra.Add(k, v);
    return client->Post(url, "application/json", body, timeout, extra).status;
  };
}

std::chrono::milliseconds Backoff(int64_t attempts, const DeliveryOptions& options) {
  std::chrono::milliseconds d = options.backoff_first;
  // Doubles attempts-1 times and stops once max is reached, so a large count cannot overflow. With
  // 10 s and 300 s, attempts 1 to 6 give 10, 20, 40, 80, 160, then 300 s. An attempts of 0 gives
  // first.
  for (int64_t i = 1; i < attempts && d < options.backoff_max; ++i) d *= 2;
  return std::min(d, options.backoff_max);
}

DeliveryCounts DeliveryPass(sqlet::Pool& db, sys::TimePoint now, const Settings& settings, const PostFn& post,
                            const DeliveryOptions& options) {
  std::vector<std::string> urls;
  // Only URLs with queued rows get a thread; a configured webhook with nothing queued costs
  // nothing.
  sqlet::Rows rows = db.Query("SELECT DISTINCT url FROM alert_delivery");
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    urls.push_back(r.Str("url"));
    return true;
  });

  DeliveryCounts counts;
  std::mutex mu;  // guards counts and failure
  std::exception_ptr failure;
  const int64_t now_ms = Ms(now);
  std::vector<std::thread> threads;
  threads.reserve(urls.size());
  for (const std::string& url : urls) {
    // url is copied into each thread. The rest is captured by reference, which holds because every
    // thread is joined before this function returns.
    threads.emplace_back([&, url] {
      try {
        ServeEndpoint(db, now_ms, url, settings, post, options, mu, counts);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        // Only the first exception is kept; later ones are dropped, and the other threads run to
        // their end.
        if (!failure) failure = std::current_exception();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  return counts;
}

}  // namespace alerts

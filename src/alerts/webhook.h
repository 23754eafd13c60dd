// Webhook deliveries of alert changes. Each change is queued in `alert_delivery` (one row per
// endpoint, written in the transaction of the change, its body fixed then), and the delivery
// pass POSTs the rows:
//  - per endpoint in queue order: a row is removed only after a 2xx answer, so a crash between
//    the answer and the removal sends it again (at least once; the receiver tells repeats by
//    the alert id and the X-Ranvel-Delivery header, which stay the same);
//  - a failed attempt (transport error, time-out, any other status) puts that endpoint's head
//    row off by a back-off that doubles per attempt, and the endpoint's later rows wait behind
//    it, so a dead endpoint costs one short attempt per back-off step;
//  - endpoints are served side by side on their own threads, so a slow one holds no other;
//  - rows of an endpoint no longer configured are dropped (and logged).
// Pending rows live in the database: a restart picks them up where they were.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/json/object.hpp>

#include "alerts/alert_model.h"
#include "alerts/settings.h"
#include "http/message.h"
#include "sys/clock.h"

namespace sqlet {
class Pool;
}

namespace alerts {

// The body of a webhook: compact JSON {"event":"opened","alert":{...AlertJson...}}.
std::string WebhookBody(AlertEvent event, const boost::json::object& alert);

// The headers of a post: Content-Type application/json, X-Ranvel-Event, X-Ranvel-Delivery
// (the delivery row's id), X-Ranvel-Timestamp (sent_unix_s, the attempt's Unix seconds) and,
// when secret is not empty, two signatures, each the lowercase hex HMAC-SHA256 with the secret
// as key:
//  - X-Ranvel-Signature over the body alone (kept for receivers that already check it; it
//    binds no time, so a captured post can be replayed against them);
//  - X-Ranvel-Signature-V2 over "<timestamp>.<body>", so a receiver that checks it and refuses
//    old timestamps also refuses replays.
http::Headers WebhookHeaders(const std::string& body, const std::string& event, int64_t delivery_id,
                             const std::string& secret, int64_t sent_unix_s);

// Sends one post and returns the HTTP status; raises on a transport failure
// (http::AddressRefused when the outbound rule refused the endpoint's address: no attempt, the
// row is held for backoff_max with its attempts unchanged). Must be callable from several
// threads at once.
using PostFn = std::function<int(const std::string& url, const std::string& body, const http::Headers& headers)>;

// A PostFn over a partner client (no redirects: a 3xx answer is a failed attempt; the
// outbound rule on every connection: a refused address raises http::AddressRefused), each post
// bounded by timeout (connection included).
PostFn HttpPoster(std::chrono::milliseconds timeout, const http::OutboundRule& rule);

struct DeliveryOptions {
  std::chrono::milliseconds backoff_first{10000};  // after the first failed attempt
  std::chrono::milliseconds backoff_max{300000};   // the doubling stops here
  int64_t batch = 50;                              // rows per endpoint and pass at most
};

// The pause after the attempts-th failed attempt of a row (attempts >= 1): first, doubled per
// further attempt, at most max.
std::chrono::milliseconds Backoff(int64_t attempts, const DeliveryOptions& options);

struct DeliveryCounts {
  int64_t delivered = 0;  // rows answered 2xx and removed
  int64_t failed = 0;     // attempts that failed (at most one per endpoint and pass)
  int64_t dropped = 0;    // rows of endpoints no longer configured
  int64_t refused = 0;    // endpoints whose address the outbound rule refused (no attempt)
};

// One pass at now over every endpoint with queued rows (see the file comment). Returns when
// every endpoint is done. Raises on a database failure (after every endpoint's thread ended).
DeliveryCounts DeliveryPass(sqlet::Pool& db, sys::TimePoint now, const Settings& settings, const PostFn& post,
                            const DeliveryOptions& options = {});

}  // namespace alerts

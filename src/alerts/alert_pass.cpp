#include "alerts/alert_pass.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "alerts/device_survey.h"
#include "alerts/webhook.h"
#include "sqlet/sqlet.h"
#include "sys/time.h"

namespace alerts {

namespace {

// Transitions committed per transaction: few round trips on the first pass over a large
// site, short transactions always.
constexpr size_t kBatch = 200;

using Key = std::tuple<std::string, int64_t, std::string>;  // kind, zorid, condition

Key KeyOf(const Finding& f) { return {KindName(f.kind), f.zorid, ConditionName(f.condition)}; }

struct Known {
  int64_t id = 0;
  bool cleared = false;
};

struct Transition {
  enum Kind { kOpen, kReopen, kClear } kind;
  Key key;
  std::string name;
  int64_t id = 0;  // reopen, clear
};

// Queues the alert row id for every webhook, with the body fixed now so that every attempt
// (and the signature) carries the same bytes.
void Queue(sqlet::Tx& tx, int64_t id, AlertEvent event, const Settings& settings, int64_t now_ms) {
  if (settings.webhooks.empty()) return;
  std::optional<sqlet::Record> row =
      tx.QueryRow(std::string("SELECT ") + kAlertColumns + " FROM alert WHERE id=?", {id});
  if (!row) return;
  const std::string body = WebhookBody(event, AlertJson(*row));
  for (const Webhook& w : settings.webhooks) {
    tx.Exec("INSERT INTO alert_delivery(alert_id,event,url,body,attempts,next_at) VALUES(?,?,?,?,0,?)",
            {id, EventName(event), w.url, body, now_ms});
  }
}

void Apply(sqlet::Tx& tx, const Transition& t, const std::string& now_text, int64_t now_ms, const Settings& settings,
           PassCounts& counts) {
  const auto& [kind, zorid, condition] = t.key;
  switch (t.kind) {
    case Transition::kOpen: {
      // IGNORE: an uncleared alert of the same key (another process, a redo) wins.
      sqlet::Result r = tx.Exec(
          "INSERT IGNORE INTO alert(device_kind,zorid,name,`condition`,state,opened) VALUES(?,?,?,?,'open',?)",
          {kind, zorid, t.name, condition, now_text});
      if (r.rows_affected == 1) {
        Queue(tx, r.last_insert_id, AlertEvent::kOpened, settings, now_ms);
        ++counts.opened;
      }
      break;
    }
    case Transition::kReopen: {
      sqlet::Result r = tx.Exec(
          "UPDATE alert SET state='open',cleared=NULL,acknowledged_by='',acknowledged_at=NULL,name=? "
          "WHERE id=? AND cleared IS NOT NULL",
          {t.name, t.id});
      if (r.rows_affected == 1) {
        Queue(tx, t.id, AlertEvent::kReopened, settings, now_ms);
        ++counts.reopened;
      }
      break;
    }
    case Transition::kClear: {
      sqlet::Result r =
          tx.Exec("UPDATE alert SET state='cleared',cleared=? WHERE id=? AND cleared IS NULL", {now_text, t.id});
      if (r.rows_affected == 1) {
        Queue(tx, t.id, AlertEvent::kCleared, settings, now_ms);
        ++counts.cleared;
      }
      break;
    }
  }
}

}  // namespace

std::vector<Finding> Survey(sqlet::Operator& db, sys::TimePoint now) {
  std::vector<Finding> out;
  for (const DeviceState& d : SurveyDevices(db, now))
    for (Condition c : d.conditions) out.push_back({d.kind, d.zorid, d.name, c});
  return out;
}

PassCounts AlertPass(sqlet::Pool& db, sys::TimePoint now, const Settings& settings) {
  const std::string now_text = sys::FormatDateTime(now);
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::vector<Finding> findings = Survey(db, now);

  // Uncleared alerts, and the latest alert of each key cleared within the quiet period.
  std::map<Key, Known> open;
  std::map<Key, Known> recent;
  sqlet::Rows rows = db.Query(
      "SELECT id, device_kind, zorid, `condition`, cleared IS NOT NULL AS is_cleared FROM alert "
      "WHERE cleared IS NULL OR cleared >= ? ORDER BY id",
      {sys::FormatDateTime(now - settings.quiet_period)});
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    Key k{r.Str("device_kind"), r.Int("zorid"), r.Str("condition")};
    Known known{r.Int("id"), r.Int("is_cleared") != 0};
    (known.cleared ? recent : open)[k] = known;  // ascending ids: the latest wins
    return true;
  });

  std::vector<Transition> todo;
  std::set<Key> holding;
  for (const Finding& f : findings) {
    Key k = KeyOf(f);
    if (!holding.insert(k).second) continue;
    if (open.count(k)) continue;
    auto r = recent.find(k);
    if (r != recent.end()) {
      todo.push_back({Transition::kReopen, k, f.name, r->second.id});
    } else {
      todo.push_back({Transition::kOpen, k, f.name, 0});
    }
  }
  for (const auto& [k, known] : open)
    if (!holding.count(k)) todo.push_back({Transition::kClear, k, "", known.id});

  PassCounts counts;
  for (size_t from = 0; from < todo.size(); from += kBatch) {
    PassCounts batch;
    sqlet::Begin(db, [&](sqlet::Tx& tx) {
      batch = PassCounts{};
      for (size_t i = from; i < std::min(todo.size(), from + kBatch); ++i)
        Apply(tx, todo[i], now_text, now_ms, settings, batch);
    });
    counts.opened += batch.opened;
    counts.reopened += batch.reopened;
    counts.cleared += batch.cleared;
  }
  return counts;
}

}  // namespace alerts

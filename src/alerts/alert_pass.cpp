/*
 * Runs one alert pass. Survey flattens the device survey into one Finding per holding condition.
 * AlertPass loads uncleared alerts, plus those cleared within the quiet period, into maps keyed by
 * (kind, zorid, condition). It compares the findings with those maps to build a list of
 * Transitions, then commits them in batches of kBatch. Each batch runs in a retried transaction
 * that applies its transitions through Apply and writes their webhook rows through an Outbox.
 * Transitions point into the loaded maps, so those maps must live until the last batch commits.
 */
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

// Built from the stored names so that it compares equal to the keys read back from alert rows.
Key KeyOf(const Finding& f) { return {KindName(f.kind), f.zorid, ConditionName(f.condition)}; }

// cleared is true when the row's cleared column is present and non-NULL; it decides whether the
// row goes to the open or the recent map.
struct Known {
  sqlet::Record row;  // the columns of kAlertColumns
  bool cleared = false;
};

struct Transition {
  enum Kind { kOpen, kReopen, kClear } kind;
  Key key;
  std::string name;
  // Points into an entry of AlertPass's open or recent map; null for kOpen, which has no loaded
  // row.
  const sqlet::Record* row = nullptr;  // reopen, clear: the alert as loaded
};

// Deliveries of one batch, written with one statement. The body is fixed now, so every attempt
// (and the signature) carries the same bytes.
struct Outbox {
  // One group of six placeholders per delivery; attempts is the literal 0, so every row starts
  // untried.
  std::string values;  // "(?,?,?,?,0,?),..."
  sqlet::Args args;

  // With no webhooks it returns before building the body. Otherwise it adds one row per endpoint,
  // all with the same body: 2 endpoints and 3 transitions give 6 groups and 30 arguments.
  void Add(const Settings& settings, int64_t id, AlertEvent event, const boost::json::object& alert, int64_t now_ms) {
    if (settings.webhooks.empty()) return;
    const std::string body = WebhookBody(event, alert);
    for (const Webhook& w : settings.webhooks) {
      values += values.empty() ? "(?,?,?,?,0,?)" : ",(?,?,?,?,0,?)";
      // Argument order follows the columns alert_id, event, url, body, next_at; next_at is now, so
      // the delivery is due at once.
      args.insert(args.end(), {id, EventName(event), w.url, body, now_ms});
    }
  }
  // Runs inside the same transaction as the alert changes, so the deliveries commit or roll back
  // together with them; with nothing queued it issues no statement.
  void Flush(sqlet::Tx& tx) {
    if (values.empty()) return;
    tx.Exec("INSERT INTO alert_delivery(alert_id,event,url,body,attempts,next_at) VALUES" + values, args);
  }
};

// Each case changes the row only under a guard (IGNORE, or a WHERE on cleared). It counts and
// queues a delivery only when exactly one row changed, so re-applying a transition that already
// happened does nothing.
void Apply(sqlet::Tx& tx, const Transition& t, const std::string& now_text, int64_t now_ms, const Settings& settings,
           Outbox& out, PassCounts& counts) {
  const auto& [kind, zorid, condition] = t.key;
  switch (t.kind) {
    case Transition::kOpen: {
      // IGNORE: an uncleared alert of the same key (another process, a redo) wins.
      sqlet::Result r = tx.Exec(
          "INSERT IGNORE INTO alert(device_kind,zorid,name,`condition`,state,opened) VALUES(?,?,?,?,'open',?)",
          {kind, zorid, t.name, condition, now_text});
      // An insert ignored because of the unique key gives 0 rows affected. No row was loaded, so
      // the JSON is built from the inserted values and last_insert_id.
      if (r.rows_affected == 1) {
        boost::json::object a = AlertObject(r.last_insert_id, kind, std::to_string(zorid), t.name, condition,
                                            StateName(AlertState::kOpen), boost::json::string(now_text), nullptr, "", nullptr);
        out.Add(settings, r.last_insert_id, AlertEvent::kOpened, a, now_ms);
        ++counts.opened;
      }
      break;
    }
    case Transition::kReopen: {
      const int64_t id = t.row->Int("id");
      // Only a row still cleared is reopened. The reopen drops any acknowledgement and takes the
      // device's current alias.
      sqlet::Result r = tx.Exec(
          "UPDATE alert SET state='open',cleared=NULL,acknowledged_by='',acknowledged_at=NULL,name=? "
          "WHERE id=? AND cleared IS NOT NULL",
          {t.name, id});
      if (r.rows_affected == 1) {
        // Starts from the row as loaded and patches in what the UPDATE wrote, so no reread is
        // needed.
        boost::json::object a = AlertJson(*t.row);
        a["name"] = t.name;
        a["state"] = StateName(AlertState::kOpen);
        a["cleared"] = nullptr;
        a["acknowledged_by"] = "";
        a["acknowledged_at"] = nullptr;
        out.Add(settings, id, AlertEvent::kReopened, a, now_ms);
        ++counts.reopened;
      }
      break;
    }
    case Transition::kClear: {
      const int64_t id = t.row->Int("id");
      // Clears both open and acknowledged rows; acknowledged_by and acknowledged_at are kept, and
      // the body still carries them from the loaded row.
      sqlet::Result r =
          tx.Exec("UPDATE alert SET state='cleared',cleared=? WHERE id=? AND cleared IS NULL", {now_text, id});
      if (r.rows_affected == 1) {
        boost::json::object a = AlertJson(*t.row);
        a["state"] = StateName(AlertState::kCleared);
        a["cleared"] = boost::json::string(now_text);
        out.Add(settings, id, AlertEvent::kCleared, a, now_ms);
        ++counts.cleared;
      }
      break;
    }
  }
}

}  // namespace

std::vector<Finding> Survey(sqlet::Operator& db, sys::TimePoint now) {
  std::vector<Finding> out;
  // A device with two conditions, such as offline and battery low, adds two findings; one with
  // none adds nothing.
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
  // Example: with a 30-minute quiet period at 09:00, alerts cleared since 08:30 are loaded.
  // Ascending ids let a later alert of the same key overwrite an earlier one in recent.
  sqlet::Rows rows = db.Query(std::string("SELECT ") + kAlertColumns +
                                  " FROM alert WHERE cleared IS NULL OR cleared >= ? ORDER BY id",
                              {sys::FormatDateTime(now - settings.quiet_period)});
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    Key k{r.Str("device_kind"), r.Int("zorid"), r.Str("condition")};
    const sqlet::Value* cleared = r.Find("cleared");
    Known known{r, cleared && !cleared->IsNull()};
    (known.cleared ? recent : open)[k] = std::move(known);  // ascending ids: the latest wins
    return true;
  });

  std::vector<Transition> todo;
  std::set<Key> holding;
  for (const Finding& f : findings) {
    Key k = KeyOf(f);
    // Duplicate findings of one key are skipped, and holding later tells which open alerts still
    // hold.
    if (!holding.insert(k).second) continue;
    // An open or acknowledged alert already covers this key: nothing to do.
    if (open.count(k)) continue;
    auto r = recent.find(k);
    if (r != recent.end()) {
      todo.push_back({Transition::kReopen, k, f.name, &r->second.row});
    } else {
      todo.push_back({Transition::kOpen, k, f.name, nullptr});
    }
  }
  // Any uncleared alert whose key no finding holds is cleared, including one whose device is gone.
  for (const auto& [k, known] : open)
    if (!holding.count(k)) todo.push_back({Transition::kClear, k, "", &known.row});

  PassCounts counts;
  // Example: 450 transitions give three transactions, covering 0–199, 200–399 and 400–449.
  for (size_t from = 0; from < todo.size(); from += kBatch) {
    PassCounts batch;
    sqlet::BeginRetry(db, [&](sqlet::Tx& tx) {
      // The callback resets batch and builds a fresh Outbox on each run, so a retried transaction
      // counts and queues only what its final run did.
      batch = PassCounts{};
      Outbox out;
      for (size_t i = from; i < std::min(todo.size(), from + kBatch); ++i)
        Apply(tx, todo[i], now_text, now_ms, settings, out, batch);
      out.Flush(tx);
    });
    // Added only after the batch committed; if a later batch raises, the earlier commits stay.
    counts.opened += batch.opened;
    counts.reopened += batch.reopened;
    counts.cleared += batch.cleared;
  }
  return counts;
}

}  // namespace alerts

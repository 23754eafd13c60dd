#include "openapi/hb_collector.h"

#include <exception>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/store.h"
#include "common/worker.h"
#include "http/client.h"
#include "kelog/kelog.h"
#include "openapi/messages.h"
#include "openapi/openapi.h"
#include "openapi/partner.h"
#include "openapi/progress.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"

namespace openapi {

namespace {

// Followed by one "?" per id and ")".
constexpr std::string_view kSelectRecordedOf = "SELECT id FROM openapi_data WHERE id IN (";
constexpr std::string_view kInsertRecorded =
    "INSERT INTO openapi_data(id,type,status,props,counts,created) VALUES(?,?,?,?,?,?)";

struct Heartbeat {
  int64_t device_id = 0;
  std::string props;
  int64_t created = 0;
};

std::vector<Heartbeat> Read(sqlet::Operator& db, std::string_view query, const sqlet::Args& args) {
  std::vector<Heartbeat> out;
  sqlet::Rows rows = db.Query(query, args);
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    out.push_back(Heartbeat{r.Int("device_id"), r.Str("props"), r.Int("created")});
    return true;
  });
  return out;
}

// The heartbeats of this pass, in created order, never splitting a group of equal created.
// One row beyond the batch tells whether the batch's last group goes on.
std::vector<Heartbeat> NextBatch(sqlet::Operator& db, int64_t mark) {
  std::vector<Heartbeat> batch =
      Read(db, "SELECT device_id, props, created FROM heartbeat WHERE created > ? ORDER BY created LIMIT ?",
           {mark, kHeartbeatBatch + 1});
  if (static_cast<int>(batch.size()) <= kHeartbeatBatch) return batch;
  const int64_t beyond = batch.back().created;
  batch.pop_back();
  const int64_t last = batch.back().created;
  if (beyond != last) return batch;
  if (batch.front().created == last) {
    // One tie fills the batch: take the whole tie, however large.
    return Read(db, "SELECT device_id, props, created FROM heartbeat WHERE created = ?", {last});
  }
  // The last group goes on beyond the batch: leave it whole to the next pass.
  while (batch.back().created == last) batch.pop_back();
  return batch;
}

struct Message {
  const char* kind = nullptr;  // nullptr: not a message
  std::string body;
  const std::string* url = nullptr;
};

// The message of one heartbeat. kind stays null for other types; a heartbeat that cannot be
// built raises.
Message Build(const Heartbeat& hb, const cfgOpenapi& urls) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(hb.props, ec);
  if (ec) throw kelog::Error("props are not JSON: " + ec.message());
  if (!v.is_object()) throw kelog::Error("props are not a JSON object");
  const boost::json::object& props = v.get_object();
  const boost::json::value* type = props.if_contains("type");
  Message m;
  if (!type || !type->is_string()) return m;
  if (type->get_string() == "camera") {
    m.kind = "ircam_hb";
    m.body = MakeIrcamHb(props, hb.created).ToJson();
    m.url = &urls.IrcamHb;
  } else if (type->get_string() == "station") {
    m.kind = "station_hb";
    m.body = MakeStationHb(hb.device_id, hb.created).ToJson();
    m.url = &urls.StationHb;
  }
  return m;
}

}  // namespace

std::string HeartbeatMessageId(const char* kind, int64_t device_id, int64_t created, const std::string& props) {
  // MD5 of the heartbeat's identity laid out as a version-4 UUID (variant 10xx), so it fits
  // the column and looks like the ids of the rows made elsewhere.
  return sys::UuidFromSeed(std::string(kind) + '\n' + std::to_string(device_id) + '\n' + std::to_string(created) +
                           '\n' + props);
}

CollectorPassStats CollectorPass(const cfgOpenapi& urls, http::Client& client, const sys::Clock& clock,
                                 int64_t* mark) {
  sqlet::Pool& db = base::DB();
  CollectorPassStats stats;
  std::vector<Heartbeat> batch = NextBatch(db, *mark);
  stats.read = static_cast<int>(batch.size());

  // Redoing a pass must send nothing twice. The mark is saved after the pass, so a crash (or a
  // failed save) after some rows were recorded makes the next start read their heartbeats
  // again. Each row's id is a function of its heartbeat, and a heartbeat whose row exists was
  // handled already: it is neither sent nor recorded again. Only a crash between a partner's
  // answer and the INSERT of its row can repeat a delivery, and then just that one.
  std::vector<Message> messages(batch.size());
  std::vector<std::string> ids(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    const Heartbeat& hb = batch[i];
    try {
      messages[i] = Build(hb, urls);
    } catch (const kelog::Error& e) {
      kelog::Log("openapi: heartbeat of device {{device}} at {{created}} passed over: {{error}}",
                 {"device", hb.device_id, "created", hb.created, "error", e.what()});
    }
    if (messages[i].kind) ids[i] = HeartbeatMessageId(messages[i].kind, hb.device_id, hb.created, hb.props);
  }
  std::set<std::string> recorded;
  {
    std::string sql(kSelectRecordedOf);
    sqlet::Args args;
    for (const std::string& id : ids) {
      if (id.empty()) continue;
      sql += args.empty() ? "?" : ",?";
      args.push_back(id);
    }
    if (!args.empty()) {
      sqlet::Rows rows = db.Query(sql + ")", args);
      sqlet::FetchRow(rows, [&](sqlet::Record& r) {
        recorded.insert(r.Str("id"));
        return true;
      });
    }
  }

  // URLs found down in this pass (no answer, or an answer that is not JSON), with the
  // messages recorded since without trying. One request per broken partner and pass.
  std::map<std::string, int> down;
  for (size_t i = 0; i < batch.size(); ++i) {
    const Heartbeat& hb = batch[i];
    const Message& m = messages[i];
    if (!m.kind) {
      ++stats.passed;
    } else if (!recorded.count(ids[i])) {
      // No URL: status 1 with counts 1, left for the sender once one is configured. A partner
      // down: status 1 with counts 0, which the sender tries at its next pass, as a delivery
      // that got no answer is no attempt. Otherwise the answer decides: 4, or 2 (refused).
      OpenapiState status = OpenapiState::kFirst;
      int counts = 1;
      if (!m.url->empty()) {
        auto it = down.find(*m.url);
        if (it != down.end()) {
          ++it->second;
          counts = 0;
        } else {
          Delivery d = Deliver(client, *m.url, m.body);
          if (d.outcome == Delivery::kUnreachable || d.outcome == Delivery::kUndecodable) {
            kelog::Log("openapi: {{kind}} of device {{device}} not delivered, left pending for the sender: {{error}}",
                       {"kind", m.kind, "device", hb.device_id, "created", hb.created, "error", d.error});
            down.emplace(*m.url, 0);
            counts = 0;
          } else {
            status = d.outcome == Delivery::kDelivered ? OpenapiState::kSent : OpenapiState::kRetry;
          }
        }
      }
      db.Exec(kInsertRecorded, {ids[i], m.kind, ToInt(status), m.body, counts, clock.NowMs()});
      recorded.insert(ids[i]);  // a second heartbeat identical to this one is the same message
      ++stats.recorded;
    }
    // The group of this created value is complete when the next heartbeat is newer.
    if (i + 1 == batch.size() || batch[i + 1].created != hb.created) *mark = hb.created;
  }
  for (const auto& [url, n] : down) {
    if (n > 0) {
      kelog::Log("openapi: {{n}} more heartbeats for {{url}} recorded as pending without trying, the partner being down",
                 {"n", n, "url", http::RedactUrl(url)});
    }
  }
  return stats;
}

std::unique_ptr<common::WorkerLoop> MakeCollector(const cfgOpenapi& urls, const std::string& progress_path,
                                          const sys::Clock& clock, sys::Sleeper& sleeper,
                                          const http::OutboundRule& rule) {
  int64_t start = 0;
  try {
    start = loadProgress(progress_path);
  } catch (const std::exception& e) {
    kelog::Log("openapi: heartbeat collector not started, the progress file cannot be read: {{error}}",
               {"error", e.what(), "path", progress_path});
    return nullptr;
  }
  kelog::Log("openapi: heartbeat collector starts after {{mark}}", {"mark", start});
  struct State {
    explicit State(const http::OutboundRule& rule) : client(http::Client::PartnerOptions(rule)) {}
    int64_t mark = 0;
    http::Client client;
  };
  auto state = std::make_shared<State>(rule);
  state->mark = start;
  auto pass = [urls, progress_path, &clock, state]() {
    std::exception_ptr err;
    try {
      // Another instance may have run the collector since this one last did (it held the
      // lease meanwhile): its mark, if later, is where this pass starts. The clean-up may
      // have deleted the rows of what it sent, so starting before it would send them again.
      const int64_t shared = loadSharedMark(base::DB());
      if (shared > state->mark) {
        kelog::Log("openapi: heartbeat collector resumes after {{mark}}, the mark another instance reached",
                   {"mark", shared, "own", state->mark});
        state->mark = shared;
      }
      CollectorPass(urls, state->client, clock, &state->mark);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      // Keep what the pass got through before it failed; the pass's own failure is the one
      // the loop logs.
      common::RunPass({"worker", "openapi_collector"}, [&] { saveProgress(progress_path, state->mark); });
      try {
        saveSharedMark(base::DB(), state->mark);
      } catch (const std::exception&) {
        // Most often the database failure that ended the pass, logged with it already.
      }
      std::rethrow_exception(err);
    }
    saveProgress(progress_path, state->mark);
    saveSharedMark(base::DB(), state->mark);
    return common::PassResult::Good(kCollectorSleep);
  };
  return std::make_unique<common::WorkerLoop>(common::WorkerOptions{"openapi_collector", {}}, pass,
                                      clock, sleeper);
}

void RunCollector(const cfgOpenapi& urls, const std::string& progress_path, sys::Clock& clock,
                  sys::Sleeper& sleeper, int64_t passes, const http::OutboundRule& rule) {
  std::unique_ptr<common::WorkerLoop> loop = MakeCollector(urls, progress_path, clock, sleeper, rule);
  if (loop) loop->Run(passes);
}

}  // namespace openapi

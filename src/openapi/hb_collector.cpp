#include "openapi/hb_collector.h"

#include <map>
#include <vector>

#include <boost/json/parse.hpp>

#include "http/client.h"
#include "kelog/kelog.h"
#include "openapi/messages.h"
#include "openapi/partner.h"
#include "openapi/progress.h"
#include "service/store.h"
#include "service/worker.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"

namespace service {

namespace {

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
    m.body = ircamHb(props, hb.created).ToJson();
    m.url = &urls.IrcamHb;
  } else if (type->get_string() == "station") {
    m.kind = "station_hb";
    m.body = stationHb(hb.device_id, hb.created).ToJson();
    m.url = &urls.StationHb;
  }
  return m;
}

}  // namespace

CollectorPassStats CollectorPass(const cfgOpenapi& urls, http::Client& client, const sys::Clock& clock,
                                 int64_t* mark) {
  sqlet::Pool& db = DB();
  CollectorPassStats stats;
  std::vector<Heartbeat> batch = NextBatch(db, *mark);
  stats.read = static_cast<int>(batch.size());
  // URLs that failed at the transport level in this pass, with the messages recorded
  // without trying since.
  std::map<std::string, int> down;

  for (size_t i = 0; i < batch.size(); ++i) {
    const Heartbeat& hb = batch[i];
    Message m;
    try {
      m = Build(hb, urls);
    } catch (const kelog::Error& e) {
      kelog::Log("openapi: heartbeat of device {{device}} at {{created}} passed over: {{error}}",
                 {"device", hb.device_id, "created", hb.created, "error", e.what()});
      m = Message{};
    }
    if (m.kind) {
      int status = 1;  // no URL: left for the sender once one is configured
      if (!m.url->empty()) {
        auto it = down.find(*m.url);
        if (it != down.end()) {
          ++it->second;
          status = 2;
        } else {
          Delivery d = Deliver(client, *m.url, m.body);
          status = d.outcome == Delivery::kDelivered ? 4 : 2;
          if (d.outcome == Delivery::kUnreachable || d.outcome == Delivery::kUndecodable) {
            kelog::Log("openapi: {{kind}} of device {{device}} not delivered, retried on the schedule: {{error}}",
                       {"kind", m.kind, "device", hb.device_id, "created", hb.created, "error", d.error});
          }
          if (d.outcome == Delivery::kUnreachable) down.emplace(*m.url, 0);
        }
      }
      db.Exec("INSERT INTO openapi_data(id,type,status,props,counts,created) VALUES(?,?,?,?,?,?)",
              {sys::UuidV4(), m.kind, status, m.body, 1, clock.NowMs()});
      ++stats.recorded;
    } else {
      ++stats.passed;
    }
    // The group of this created value is complete when the next heartbeat is newer.
    if (i + 1 == batch.size() || batch[i + 1].created != hb.created) *mark = hb.created;
  }
  for (const auto& [url, n] : down) {
    if (n > 0) {
      kelog::Log("openapi: {{n}} more heartbeats for {{url}} recorded as failed without trying, the partner being unreachable",
                 {"n", n, "url", http::RedactUrl(url)});
    }
  }
  return stats;
}

void RunCollector(const cfgOpenapi& urls, const std::string& progress_path, sys::Clock& clock,
                  sys::Sleeper& sleeper, int64_t passes) {
  int64_t mark = 0;
  try {
    mark = loadProgress(progress_path);
  } catch (const std::exception& e) {
    kelog::Log("openapi: heartbeat collector not started, the progress file cannot be read: {{error}}",
               {"error", e.what(), "path", progress_path});
    return;
  }
  kelog::Log("openapi: heartbeat collector starts after {{mark}}", {"mark", mark});
  http::Client client;
  for (int64_t n = 0; passes < 0 || n < passes; ++n) {
    RunPass({"worker", "openapi_collector"}, [&] { CollectorPass(urls, client, clock, &mark); });
    RunPass({"worker", "openapi_collector"}, [&] { saveProgress(progress_path, mark); });
    sleeper.Sleep(kCollectorSleep);
  }
}

}  // namespace service

#include "openapi/openapi_sender.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/client.h"
#include "kelog/kelog.h"
#include "openapi/partner.h"
#include "service/store.h"
#include "service/worker.h"
#include "sqlet/sqlet.h"

namespace service {

namespace {

struct Pending {
  std::string id;
  std::string type;
  int64_t status = 0;
  int64_t counts = 0;
  int64_t created = 0;
};

const std::string* UrlOf(const cfgOpenapi& urls, const std::string& type) {
  if (type == "ircam_hb") return &urls.IrcamHb;
  if (type == "ircam_data") return &urls.IrcamData;
  if (type == "station_hb") return &urls.StationHb;
  return nullptr;
}

// Failures of one URL in one pass, logged together at its end.
struct UrlTrouble {
  bool down = false;
  int failed = 0;
  int left = 0;
  std::string first_error;
};

}  // namespace

bool RetryDue(int64_t counts, int64_t created_ms, int64_t now_ms) {
  int64_t age = now_ms - created_ms;
  if (counts == 1) return age >= kFirstRetryAgeMs;
  if (counts == 2) return age >= kSecondRetryAgeMs;
  return true;
}

int64_t StatusAfterRefusal(int64_t status, int64_t counts) { return status == 2 && counts > 2 ? 3 : 2; }

SenderPassStats SenderPass(const cfgOpenapi& urls, http::Client& client, const sys::Clock& clock) {
  sqlet::Pool& db = DB();
  // Bodies are read one at a time: an ircam_data body carries a whole file.
  std::vector<Pending> pending;
  {
    sqlet::Rows rows =
        db.Query("SELECT id, type, status, counts, created FROM openapi_data WHERE status IN (1,2) ORDER BY created");
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      pending.push_back(Pending{r.Str("id"), r.Str("type"), r.Int("status"), r.Int("counts"), r.Int("created")});
      return true;
    });
  }
  SenderPassStats stats;
  stats.pending = static_cast<int>(pending.size());
  std::map<std::string, UrlTrouble> trouble;
  const int64_t now = clock.NowMs();

  for (const Pending& p : pending) {
    if (!RetryDue(p.counts, p.created, now)) continue;
    const std::string* url = UrlOf(urls, p.type);
    if (!url || url->empty()) continue;
    UrlTrouble& t = trouble[*url];
    if (t.down) {
      ++t.left;
      ++stats.left;
      continue;
    }
    std::optional<sqlet::Record> body =
        db.QueryRow("SELECT props FROM openapi_data WHERE id=? AND status IN (1,2)", {p.id});
    if (!body) continue;  // finished or gone meanwhile
    ++stats.attempted;
    Delivery d = Deliver(client, *url, body->Str("props"));
    switch (d.outcome) {
      case Delivery::kDelivered:
        db.Exec("UPDATE openapi_data SET status=4, counts=counts+1 WHERE id=?", {p.id});
        ++stats.delivered;
        break;
      case Delivery::kRefused:
        db.Exec("UPDATE openapi_data SET status=?, counts=counts+1 WHERE id=?",
                {StatusAfterRefusal(p.status, p.counts), p.id});
        ++stats.refused;
        break;
      case Delivery::kUnreachable:
      case Delivery::kUndecodable:
        ++t.failed;
        ++stats.failed;
        if (t.first_error.empty()) t.first_error = d.error;
        if (d.outcome == Delivery::kUnreachable) t.down = true;
        break;
    }
  }
  for (const auto& [url, t] : trouble) {
    if (t.failed == 0) continue;
    kelog::Log("openapi: {{failed}} messages to {{url}} not delivered, {{left}} left for the next pass: {{error}}",
               {"failed", t.failed, "url", http::RedactUrl(url), "left", t.left, "error", t.first_error});
  }
  return stats;
}

int CleanupPass(const sys::Clock& clock) {
  sqlet::Pool& db = DB();
  std::vector<std::string> ids;
  {
    sqlet::Rows rows = db.Query("SELECT id FROM openapi_data WHERE status > 2 AND created < ?",
                                {clock.NowMs() - kFinishedKeepMs});
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      ids.push_back(r.Str("id"));
      return true;
    });
  }
  int deleted = 0;
  for (const std::string& id : ids) {
    db.Exec("DELETE FROM openapi_data WHERE id=?", {id});
    ++deleted;
  }
  return deleted;
}

void RunSender(const cfgOpenapi& urls, sys::Clock& clock, sys::Sleeper& sleeper, int64_t passes) {
  http::Client client;
  for (int64_t n = 0; passes < 0 || n < passes; ++n) {
    RunPass({"worker", "openapi_sender"}, [&] { SenderPass(urls, client, clock); });
    sleeper.Sleep(kSenderSleep);
  }
}

void RunCleanup(sys::Clock& clock, sys::Sleeper& sleeper, int64_t passes) {
  for (int64_t n = 0; passes < 0 || n < passes; ++n) {
    RunPass({"worker", "openapi_cleanup"}, [&] {
      int deleted = CleanupPass(clock);
      if (deleted > 0) kelog::Log("openapi: {{n}} finished messages older than 30 days deleted", {"n", deleted});
    });
    sleeper.Sleep(kCleanupSleep);
  }
}

}  // namespace service

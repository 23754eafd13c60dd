#include "openapi/openapi_sender.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/store.h"
#include "common/worker.h"
#include "http/client.h"
#include "kelog/kelog.h"
#include "openapi/openapi.h"
#include "openapi/partner.h"
#include "sqlet/sqlet.h"

namespace openapi {

namespace {

struct Pending {
  std::string id;
  std::string type;
  int64_t status = 0;
  int64_t counts = 0;
  int64_t created = 0;
  int64_t size = 0;  // bytes of the body
};

// Bodies are read in groups of at most this many rows, and a group stops growing once its
// bodies reach this size (a single large body still makes a group of one).
constexpr size_t kBodyGroupRows = 100;
constexpr int64_t kBodyGroupBytes = int64_t{8} << 20;

// Rows still to send: the first and the retry state.
constexpr std::string_view kSelectPending =
    "SELECT id, type, status, counts, created, LENGTH(props) AS size FROM openapi_data "
    "WHERE status IN (?,?) ORDER BY created";
// Followed by one "?" per id and ")".
constexpr std::string_view kSelectBodiesOf = "SELECT id, props FROM openapi_data WHERE status IN (?,?) AND id IN (";
constexpr std::string_view kUpdateAttempted = "UPDATE openapi_data SET status=?, counts=counts+1 WHERE id=?";
// Finished rows (given up or sent): every state above the retry state.
constexpr std::string_view kSelectFinishedBefore = "SELECT id FROM openapi_data WHERE status > ? AND created < ?";
constexpr std::string_view kDeleteRow = "DELETE FROM openapi_data WHERE id=?";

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

// The bodies of the rows still pending, by id.
std::map<std::string, std::string> ReadBodies(sqlet::Operator& db, const std::vector<const Pending*>& group) {
  std::map<std::string, std::string> out;
  if (group.empty()) return out;
  std::string sql(kSelectBodiesOf);
  sqlet::Args args{ToInt(OpenapiState::kFirst), ToInt(OpenapiState::kRetry)};
  const size_t fixed = args.size();
  for (const Pending* p : group) {
    sql += args.size() == fixed ? "?" : ",?";
    args.push_back(p->id);
  }
  sql += ")";
  sqlet::Rows rows = db.Query(sql, args);
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    out.emplace(r.Str("id"), r.Str("props"));
    return true;
  });
  return out;
}

}  // namespace

bool RetryDue(int64_t counts, int64_t created_ms, int64_t now_ms) {
  int64_t age = now_ms - created_ms;
  if (counts == 1) return age >= kFirstRetryAgeMs;
  if (counts == 2) return age >= kSecondRetryAgeMs;
  return true;
}

int64_t StatusAfterRefusal(int64_t status, int64_t counts) {
  return ToInt(status == ToInt(OpenapiState::kRetry) && counts > 2 ? OpenapiState::kGivenUp : OpenapiState::kRetry);
}

SenderPassStats SenderPass(const cfgOpenapi& urls, http::Client& client, const sys::Clock& clock,
                           DeferredRows* deferred) {
  sqlet::Pool& db = base::DB();
  // The listing leaves the bodies out (an ircam_data body carries a whole file); they are
  // read later in small groups, bounded by count and size.
  std::vector<Pending> pending;
  {
    sqlet::Rows rows = db.Query(kSelectPending, {ToInt(OpenapiState::kFirst), ToInt(OpenapiState::kRetry)});
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      pending.push_back(
          Pending{r.Str("id"), r.Str("type"), r.Int("status"), r.Int("counts"), r.Int("created"), r.Int("size")});
      return true;
    });
  }
  SenderPassStats stats;
  stats.pending = static_cast<int>(pending.size());
  const int64_t now = clock.NowMs();
  std::vector<const Pending*> due;
  for (const Pending& p : pending) {
    const std::string* url = UrlOf(urls, p.type);
    if (RetryDue(p.counts, p.created, now) && url && !url->empty()) due.push_back(&p);
  }
  if (deferred) {
    // Forget rows that are no longer pending; put the remembered ones last, each part
    // keeping its created order.
    DeferredRows still;
    for (const Pending& p : pending)
      if (deferred->count(p.id)) still.insert(p.id);
    deferred->swap(still);
    std::stable_partition(due.begin(), due.end(), [&](const Pending* p) { return !deferred->count(p->id); });
  }

  std::map<std::string, UrlTrouble> trouble;
  for (size_t begin = 0; begin < due.size();) {
    // The next group: rows of URLs still up, at most kBodyGroupRows and about kBodyGroupBytes.
    std::vector<const Pending*> group;
    int64_t bytes = 0;
    size_t end = begin;
    for (; end < due.size() && group.size() < kBodyGroupRows && (group.empty() || bytes < kBodyGroupBytes); ++end) {
      if (trouble[*UrlOf(urls, due[end]->type)].down) continue;
      group.push_back(due[end]);
      bytes += due[end]->size;
    }
    std::map<std::string, std::string> bodies = ReadBodies(db, group);

    for (size_t i = begin; i < end; ++i) {
      const Pending& p = *due[i];
      const std::string& url = *UrlOf(urls, p.type);
      UrlTrouble& t = trouble[url];
      if (t.down) {
        ++t.left;
        ++stats.left;
        continue;
      }
      auto body = bodies.find(p.id);
      if (body == bodies.end()) continue;  // finished or gone meanwhile
      ++stats.attempted;
      Delivery d = Deliver(client, url, body->second);
      switch (d.outcome) {
        case Delivery::kDelivered:
          db.Exec(kUpdateAttempted, {ToInt(OpenapiState::kSent), p.id});
          ++stats.delivered;
          break;
        case Delivery::kRefused:
          db.Exec(kUpdateAttempted, {StatusAfterRefusal(p.status, p.counts), p.id});
          ++stats.refused;
          break;
        case Delivery::kUnreachable:
        case Delivery::kUndecodable:
          ++t.failed;
          ++stats.failed;
          if (t.first_error.empty()) t.first_error = d.error;
          // A partner that answers nonsense is as broken as one that does not answer: it
          // gets no more requests in this pass.
          t.down = true;
          if (deferred) deferred->insert(p.id);
          break;
      }
      if (deferred && d.outcome != Delivery::kUnreachable && d.outcome != Delivery::kUndecodable) {
        deferred->erase(p.id);
      }
    }
    begin = end;
  }
  for (const auto& [url, t] : trouble) {
    if (t.failed == 0) continue;
    kelog::Log("openapi: {{failed}} messages to {{url}} not delivered, {{left}} left for the next pass: {{error}}",
               {"failed", t.failed, "url", http::RedactUrl(url), "left", t.left, "error", t.first_error});
  }
  return stats;
}

int CleanupPass(const sys::Clock& clock) {
  sqlet::Pool& db = base::DB();
  std::vector<std::string> ids;
  {
    sqlet::Rows rows = db.Query(kSelectFinishedBefore, {ToInt(OpenapiState::kRetry), clock.NowMs() - kFinishedKeepMs});
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      ids.push_back(r.Str("id"));
      return true;
    });
  }
  int deleted = 0;
  for (const std::string& id : ids) {
    db.Exec(kDeleteRow, {id});
    ++deleted;
  }
  return deleted;
}

std::unique_ptr<common::WorkerLoop> MakeSender(const cfgOpenapi& urls, const sys::Clock& clock, sys::Sleeper& sleeper,
                                               const http::OutboundRule& rule) {
  struct State {
    explicit State(const http::OutboundRule& rule) : client(http::Client::PartnerOptions(rule)) {}
    http::Client client;
    DeferredRows deferred;
  };
  auto state = std::make_shared<State>(rule);
  auto pass = [urls, &clock, state]() {
    SenderPass(urls, state->client, clock, &state->deferred);
    return common::PassResult::Good(kSenderSleep);
  };
  return std::make_unique<common::WorkerLoop>(common::WorkerOptions{"openapi_sender", {}}, pass, clock, sleeper);
}

std::unique_ptr<common::WorkerLoop> MakeCleanup(const sys::Clock& clock, sys::Sleeper& sleeper) {
  auto pass = [&clock]() {
    int deleted = CleanupPass(clock);
    if (deleted > 0) kelog::Log("openapi: {{n}} finished messages older than 30 days deleted", {"n", deleted});
    return common::PassResult::Good(kCleanupSleep);
  };
  return std::make_unique<common::WorkerLoop>(common::WorkerOptions{"openapi_cleanup", {}}, pass, clock, sleeper);
}

void RunSender(const cfgOpenapi& urls, sys::Clock& clock, sys::Sleeper& sleeper, int64_t passes,
               const http::OutboundRule& rule) {
  MakeSender(urls, clock, sleeper, rule)->Run(passes);
}

void RunCleanup(sys::Clock& clock, sys::Sleeper& sleeper, int64_t passes) {
  MakeCleanup(clock, sleeper)->Run(passes);
}

}  // namespace openapi

#include "ingest/proc_del_resource.h"

#include <unistd.h>

#include <vector>

#include "base/media.h"
#include "base/store.h"
#include "common/resource_status.h"
#include "common/worker.h"
#include "kelog/kelog.h"
#include "sqlet/sqlet.h"
#include "sys/file.h"

namespace ingest {

namespace {

constexpr const char* kCacheSuffixes[] = {"", "_200x0", "_800x0", "_800x600"};

// One batch of one table: the kDelBatch oldest expired rows lose their files and are marked.
// Returns how many rows it took. The table names are fixed here; nothing from outside
// reaches the statement text.
int64_t ExpireBatch(sqlet::Pool& db, const IngestSettings& s, const char* table, int64_t cutoff) {
  std::string select = std::string("SELECT id,created FROM ") + table +
                       " WHERE created < ? AND status = ? ORDER BY created ASC limit " + std::to_string(kDelBatch);
  std::vector<std::string> ids;
  sqlet::Rows rows = db.Query(select, {cutoff, ToInt(common::ResourceStatus::kNormal)});
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    ids.push_back(r.Str("id"));
    return true;
  });
  std::string mark = std::string("UPDATE ") + table + " SET status = ? WHERE id = ?";
  for (const std::string& id : ids) {
    delMediaFile(id, s.dst_path, s.cache_path);
    db.Exec(mark, {ToInt(common::ResourceStatus::kDeleted), id});
  }
  return static_cast<int64_t>(ids.size());
}

// Every expired row of one table. A short batch is the last one; the cut-off is fixed, so rows
// ingested meanwhile are younger and never keep the loop going.
int64_t ExpireTable(sqlet::Pool& db, const IngestSettings& s, const char* table, int64_t cutoff,
                    sys::Sleeper& sleeper) {
  int64_t total = 0;
  for (;;) {
    int64_t n = ExpireBatch(db, s, table, cutoff);
    total += n;
    if (n < kDelBatch) return total;
    sleeper.Sleep(kDelBatchPause);
  }
}

}  // namespace

void delMediaFile(const std::string& id, const std::string& dst_root, const std::string& cache_root) {
  std::string n = sys::BaseName(id);
  // "." and ".." name no file; "/" is what BaseName leaves of a path of slashes.
  bool plain = !n.empty() && n != "." && n != ".." && n != "/";
  std::string hp = plain ? base::HashPath(n) : n;
  std::string media = sys::JoinPath(dst_root, hp);
  kelog::Log("删除过期资源文件:[{{fn}}]", {"fn", media});
  if (!plain) return;
  // unlink, not remove: a name that happens to be a directory is left alone.
  ::unlink(media.c_str());
  std::string cache = sys::JoinPath(cache_root, hp);
  for (const char* suffix : kCacheSuffixes) ::unlink((cache + suffix).c_str());
}

int64_t DelResourcePass(const IngestSettings& settings, const sys::Clock& clock, sys::Sleeper& sleeper) {
  int64_t cutoff = clock.NowSec() - settings.del_resource_ts;
  int64_t n = ExpireTable(base::DB(), settings, "resource", cutoff, sleeper);
  return n + ExpireTable(base::DB(), settings, "ext_resource", cutoff, sleeper);
}

std::unique_ptr<common::WorkerLoop> MakeDelResourceLoop(const IngestSettings& settings, const sys::Clock& clock,
                                                sys::Sleeper& sleeper) {
  common::WorkerOptions options;
  options.name = "startDelResource";
  return std::make_unique<common::WorkerLoop>(
      std::move(options),
      [settings, &clock, &sleeper] {
        DelResourcePass(settings, clock, sleeper);
        return common::PassResult::Good(kDelInterval);
      },
      clock, sleeper);
}

bool DelResourceEnabled(std::string_view setting) { return setting == "1"; }

void startDelResource(const IngestSettings& settings) {
  common::StartWorker(common::group::kCleanup, MakeDelResourceLoop(settings, sys::RealClock(), sys::RealSleeper()));
}

}  // namespace ingest

#include "ingest/proc_del_resource.h"

#include <unistd.h>

#include <vector>

#include "kelog/kelog.h"
#include "service/config.h"
#include "service/media.h"
#include "service/store.h"
#include "service/worker.h"
#include "sqlet/sqlet.h"
#include "sys/file.h"

namespace service {

namespace {

constexpr const char* kCacheSuffixes[] = {"", "_200x0", "_800x0", "_800x600"};

// The table names are fixed here; nothing from outside reaches the statement text.
void ExpireTable(sqlet::Pool& db, const char* table, int64_t cutoff) {
  std::string select = std::string("SELECT id,created FROM ") + table +
                       " WHERE created < ? AND status = 0 ORDER BY created ASC limit " + std::to_string(kDelBatch);
  std::vector<std::string> ids;
  sqlet::Rows rows = db.Query(select, {cutoff});
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    ids.push_back(r.Str("id"));
    return true;
  });
  std::string mark = std::string("UPDATE ") + table + " SET status = 1 WHERE id = ?";
  for (const std::string& id : ids) {
    delMediaFile(id);
    db.Exec(mark, {id});
  }
}

}  // namespace

void delMediaFile(const std::string& id, const std::string& dst_root, const std::string& cache_root) {
  std::string n = sys::BaseName(id);
  // "." and ".." name no file; "/" is what BaseName leaves of a path of slashes.
  bool plain = !n.empty() && n != "." && n != ".." && n != "/";
  std::string hp = plain ? HashPath(n) : n;
  std::string media = sys::JoinPath(dst_root, hp);
  kelog::Log("删除过期资源文件:[{{fn}}]", {"fn", media});
  if (!plain) return;
  // unlink, not remove: a name that happens to be a directory is left alone.
  ::unlink(media.c_str());
  std::string cache = sys::JoinPath(cache_root, hp);
  for (const char* suffix : kCacheSuffixes) ::unlink((cache + suffix).c_str());
}

void delMediaFile(const std::string& id) { delMediaFile(id, config.FserveDstPath, config.FserveCahcePath); }

void DelResourcePass(const sys::Clock& clock) {
  int64_t cutoff = clock.NowSec() - config.DelResourceTs;
  ExpireTable(DB(), "resource", cutoff);
  ExpireTable(DB(), "ext_resource", cutoff);
}

void DelResourceLoop(const sys::Clock& clock, sys::Sleeper& sleeper, const std::function<bool()>& go_on) {
  while (go_on()) {
    RunPass({}, [&] { DelResourcePass(clock); });
    sleeper.Sleep(kDelInterval);
  }
}

bool DelResourceEnabled(std::string_view setting) { return setting == "1"; }

void startDelResource() {
  StartTask("startDelResource", [] { DelResourceLoop(sys::RealClock(), sys::RealSleeper(), [] { return true; }); });
}

}  // namespace service

#include "downloads/downloads.h"

#include <string_view>

#include <boost/json/object.hpp>

#include "ruta/error.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"

namespace downloads {

namespace {

constexpr std::string_view kInsertRequest =
    "INSERT INTO download_log(id,zorid,imei,filename,type,status)value(?,?,?,?,?,?)";
constexpr std::string_view kMakeQuotaRow = "INSERT IGNORE INTO download_quota(login,requests) VALUES(?,0)";
constexpr std::string_view kTakeQuotaRow = "UPDATE download_quota SET requests=requests+1 WHERE login=?";
constexpr std::string_view kCountPending =
    "SELECT count(*) AS n FROM download_owner o JOIN download_log d ON d.id=o.id "
    "WHERE o.login=? AND d.status IN (?,?)";
constexpr std::string_view kSelectIdentical =
    "SELECT d.id FROM download_owner o JOIN download_log d ON d.id=o.id "
    "WHERE o.login=? AND d.status IN (?,?) AND d.type=? AND d.zorid=? AND d.imei=? ORDER BY d.created LIMIT 1";
constexpr std::string_view kInsertOwner = "INSERT INTO download_owner(id,login) VALUES(?,?)";

}  // namespace

std::string RequestDownload(sqlet::Operator& db, DownloadType type, const sqlet::Value& zorid,
                            const std::string& imei) {
  std::string id = sys::UuidV4();
  db.Exec(kInsertRequest, {id, zorid, imei, "", ToInt(type), ToInt(DownloadState::kQueued)});
  return id;
}

ruta::HttpReply OverQuotaReply(int64_t max_pending) {
  boost::json::object data;
  data["limit"] = max_pending;
  return ruta::HttpReply{429, std::move(data),
                         "下载请求过多: 每个用户最多 " + std::to_string(max_pending) +
                             " 个排队或打包中的下载 (downloads.max_pending_per_user)",
                         429};
}

Requested RequestDownloadFor(sqlet::Pool& db, const std::string& login, int64_t max_pending, DownloadType type,
                             const sqlet::Value& zorid, const std::string& imei) {
  Requested r;
  // The login's row exists before the transaction, so that the transactions of one login
  // queue on its row lock instead of deadlocking over the creation of the row.
  sqlet::RetryOnConflict([&] { db.Exec(kMakeQuotaRow, {login}); });
  sqlet::BeginRetry(db, [&](sqlet::Tx& tx) {
    r = Requested{};
    // Taken first: the row lock (and, across nodes, the write conflict) orders this login's
    // requests, so the count below stays true until the commit.
    tx.Exec(kTakeQuotaRow, {login});
    const int64_t queued = ToInt(DownloadState::kQueued), packing = ToInt(DownloadState::kPacking);
    if (auto same = tx.QueryRow(kSelectIdentical, {login, queued, packing, ToInt(type), zorid, imei})) {
      r.outcome = RequestOutcome::kAlreadyPending;
      r.id = same->Str("id");
      return;
    }
    auto n = tx.QueryRow(kCountPending, {login, queued, packing});
    r.pending = n ? n->Int("n") : 0;
    if (r.pending >= max_pending) {
      r.outcome = RequestOutcome::kOverQuota;
      return;
    }
    r.id = RequestDownload(tx, type, zorid, imei);
    tx.Exec(kInsertOwner, {r.id, login});
  });
  return r;
}

}  // namespace downloads

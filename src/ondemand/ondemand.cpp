/*
 * Moves on-demand requests to the received state when their files arrive, with one UPDATE per call
 * on the caller's operator. Both calls pick the statement of the kind; any other kind returns with
 * nothing run.
 */
#include "ondemand/ondemand.h"

#include <string_view>

#include "sqlet/operator.h"

namespace ondemand {

namespace {

constexpr std::string_view kUpdateHdReceived =
    "UPDATE sync_resource SET hd_state=?,hd_ts=? WHERE biotope=? AND hd_meta_no=?";
constexpr std::string_view kUpdateVideoReceived =
    "UPDATE sync_resource SET video_state=?,video_ts=? WHERE biotope=? AND video_meta_no=?";

}  // namespace

void MarkRequestReceived(sqlet::Operator& db, SyncKind kind, const std::string& biotope, const std::string& meta_no,
                         int64_t at_ms) {
  if (kind != SyncKind::kHd && kind != SyncKind::kVideo) return;
  db.Exec(kind == SyncKind::kHd ? kUpdateHdReceived : kUpdateVideoReceived,
          {ToInt(SyncState::kReceived), at_ms, biotope, meta_no});
}

void MarkRequestsReceived(sqlet::Operator& db, SyncKind kind, const std::string& biotope,
                          const std::vector<std::string>& meta_nos, int64_t at_ms) {
  if ((kind != SyncKind::kHd && kind != SyncKind::kVideo) || meta_nos.empty()) return;
  std::string sql(kind == SyncKind::kHd ? kUpdateHdReceived : kUpdateVideoReceived);
  // Relies on each statement ending in "=?": for three numbers the tail becomes "hd_meta_no IN
  // (?,?,?)", bound after state, time and biotope. An empty list returns earlier, since "IN ()" is
  // not valid SQL.
  sql.resize(sql.size() - 2);  // "=?" of the meta number becomes an IN list
  sql += " IN (?";
  for (size_t i = 1; i < meta_nos.size(); ++i) sql += ",?";
  sql += ")";
  sqlet::Args args{ToInt(SyncState::kReceived), at_ms, biotope};
  args.insert(args.end(), meta_nos.begin(), meta_nos.end());
  db.Exec(sql, args);
}

}  // namespace ondemand

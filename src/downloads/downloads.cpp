#include "downloads/downloads.h"

#include <string_view>

#include "sqlet/operator.h"
#include "sys/crypto.h"

namespace downloads {

namespace {

constexpr std::string_view kInsertRequest =
    "INSERT INTO download_log(id,zorid,imei,filename,type,status)value(?,?,?,?,?,?)";

}  // namespace

std::string RequestDownload(sqlet::Operator& db, DownloadType type, const sqlet::Value& zorid,
                            const std::string& imei) {
  std::string id = sys::UuidV4();
  db.Exec(kInsertRequest, {id, zorid, imei, "", ToInt(type), ToInt(DownloadState::kQueued)});
  return id;
}

}  // namespace downloads

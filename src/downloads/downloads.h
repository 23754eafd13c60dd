// The downloads subsystem: packages of camera files and sensor workbooks that users ask for,
// packed by a worker into the media directory and listed by /api/ui/download. Namespace
// downloads.
//
// Owns download_log: other subsystems queue a package with RequestDownload and never write the
// table themselves. Reads resource, ext_resource, device, sensor and sensor_log (package
// contents). May depend on common (worker loop, paging, the XLSX/ZIP writers) and base (pool,
// endpoints, links, media paths).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sqlet {
class Operator;
class Pool;
class Value;
}  // namespace sqlet

namespace ruta {
struct HttpReply;
}  // namespace ruta

namespace downloads {

// download_log.type: what the package holds.
enum class DownloadType : int64_t {
  kCamera = 1,  // an infrared camera's resources (or every camera's)
  kSensor = 2,  // environmental sensor workbooks
  kCamtrapDp = 3,  // a Camtrap DP data package; packed by the function its owner registers
};

// download_log.status. A row moves kQueued -> kPacking -> kPacked -> kExpired, or ends in
// kFailed when the packer gives it up.
enum class DownloadState : int64_t {
  kQueued = 0,   // requested, not yet taken
  kPacking = 1,  // taken by the packer; tmp_dir names its work directory
  kPacked = 2,   // filename names the archive in the media directory
  kExpired = 3,  // archive deleted after seven days
  kFailed = 4,   // given up
};

constexpr int64_t ToInt(DownloadType t) { return static_cast<int64_t>(t); }
constexpr int64_t ToInt(DownloadState s) { return static_cast<int64_t>(s); }

// What became of a package request made for a login.
enum class RequestOutcome {
  kQueued,          // a new row
  kAlreadyPending,  // the login has the same request (type, zorid, imei) queued or packing
  kOverQuota,       // the login has max_pending requests queued or packing; nothing added
};

struct Requested {
  RequestOutcome outcome = RequestOutcome::kQueued;
  std::string id;      // the new row's id, or the pending identical row's; empty when over quota
  int64_t pending = 0;  // the login's requests queued or packing before this one
};

// Queues a package request for login as RequestDownload does, keeping the login with the row
// (download_owner), unless the login has an identical request queued or packing (returned,
// no row added) or already max_pending requests queued or packing (nothing added). The
// requests of one login are serialised through its download_quota row, so two at once cannot
// both pass the quota (a conflict between two nodes is rerun). Raises on a database failure.
Requested RequestDownloadFor(sqlet::Pool& db, const std::string& login, int64_t max_pending, DownloadType type,
                             const sqlet::Value& zorid, const std::string& imei = "");

// The reply to a request over the quota: HTTP status 429, code 429, the limit named in the
// message and given as data {"limit": max_pending}.
ruta::HttpReply OverQuotaReply(int64_t max_pending);

// Queues a package request: a new row of download_log with a random id, the given type, zorid
// and imei, no file and state kQueued. zorid is an integer (0: every device of the type), or
// the text a user gave, which the database converts or refuses. Returns the row's id. Raises
// on a database failure.
// Packs the contents of download `id` into the empty work directory `work_dir`; the packer
// then zips the directory. Raises on any failure (the row is packed again at a later pass).
using PackFn = std::function<void(const std::string& id, const std::string& work_dir)>;

// Installs the packing function of kCamtrapDp packages (whose contents another subsystem
// knows). Call at start, before the packer runs; a row of that type found while none is
// installed waits (its pass fails and is retried).
void RegisterCamtrapDpPacker(PackFn fn);

std::string RequestDownload(sqlet::Operator& db, DownloadType type, const sqlet::Value& zorid,
                            const std::string& imei = "");

}  // namespace downloads

#include "downloads/proc_download.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/store.h"
#include "common/worker.h"
#include "common/zip.h"
#include "downloads/pack_icam.h"
#include "downloads/sensor_book.h"
#include "kelog/kelog.h"
#include "sqlet/errors.h"
#include "sqlet/sqlet.h"
#include "sys/durable.h"
#include "sys/file.h"
#include "sys/time.h"

namespace downloads {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSelectPackedByName = "SELECT id FROM download_log WHERE filename=? AND status=? LIMIT 1";
constexpr std::string_view kSelectAnyByName = "SELECT id FROM download_log WHERE filename=? LIMIT 1";
// The oldest row still to pack: queued, or taken by a pass that did not finish.
constexpr std::string_view kSelectNextToPack =
    "SELECT id,zorid,imei,type,status,tmp_dir FROM download_log WHERE status=? OR status=? "
    "ORDER BY created ASC,id ASC LIMIT 1";
constexpr std::string_view kUpdateState = "UPDATE download_log SET status=? WHERE id=?";
constexpr std::string_view kUpdateTaken = "UPDATE download_log SET status=?,tmp_dir=? WHERE id=?";
constexpr std::string_view kUpdatePacked = "UPDATE download_log SET filename=?,status=? WHERE id=?";
constexpr std::string_view kUpdateStateFrom = "UPDATE download_log SET status=? WHERE id=? AND status=?";
constexpr std::string_view kSelectExpiring =
    "SELECT id,filename,updated FROM download_log WHERE status=? AND updated < ?";

constexpr int64_t kCamera = ToInt(DownloadType::kCamera);
constexpr int64_t kSensor = ToInt(DownloadType::kSensor);
constexpr int64_t kCamtrapDp = ToInt(DownloadType::kCamtrapDp);

bool KnownType(int64_t type) { return type == kCamera || type == kSensor || type == kCamtrapDp; }

// The packing function of kCamtrapDp rows; installed at start, before the packer runs.
std::mutex camtrapdp_mu;
PackFn camtrapdp_packer;  // guarded by camtrapdp_mu

PackFn CamtrapDpPacker() {
  std::lock_guard<std::mutex> lock(camtrapdp_mu);
  return camtrapdp_packer;
}

// tmp_dir as the packer writes it: Unix milliseconds in decimal. Anything else (a row edited by
// hand) is never used as a path element.
bool PlainDigits(const std::string& s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// REQUIRES: KnownType(type) and PlainDigits(tmp_dir).
std::string WorkDir(const DownloadsSettings& settings, int64_t type, const std::string& tmp_dir) {
  const char* dir = type == kCamera ? "icam/" : type == kSensor ? "sensor/" : "camtrapdp/";
  return sys::JoinPath(settings.download_path, std::string(dir) + tmp_dir);
}

// One workbook per sensor, "<zorid>.xlsx", of sensor zorid or (0) of every sensor.
void PackSensors(int64_t zorid, const std::string& dir) {
  struct Sensor {
    int64_t zorid;
    std::string type;
  };
  std::vector<Sensor> sensors;  // a few hundred at most; read before the workbooks need the pool
  sqlet::Rows rows = zorid != 0 ? base::DB().Query("SELECT zorid,type FROM sensor WHERE zorid=?", {zorid})
                                : base::DB().Query("SELECT zorid,type FROM sensor");
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    sensors.push_back({r.Int("zorid"), r.Str("type")});
    return true;
  });
  for (const Sensor& s : sensors) {
    SensorWorkbook(base::DB(), s.zorid, s.type, sys::JoinPath(dir, std::to_string(s.zorid) + ".xlsx"));
  }
}

// A fault of the machine, not of the row: raised when a directory the packer reads or writes
// is missing.
class EnvironmentError : public kelog::Error {
 public:
  using kelog::Error::Error;
};

void RequireDirectory(const std::string& path, const char* what) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    throw EnvironmentError("download: " + std::string(what) + " " + path + " is not a directory");
  }
}

// errno values that say the machine, not the row, is at fault.
bool EnvironmentErrno(int err) {
  return err == ENOSPC || err == EDQUOT || err == EROFS || err == EIO || err == ENOMEM || err == EMFILE ||
         err == ENFILE;
}

// Below this much free space a failed write is put down to a full disk: libzip and the
// workbook writer report failures as text without their errno.
constexpr uint64_t kLowSpaceBytes = uint64_t{4} << 20;

bool LowSpace(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return false;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize < kLowSpaceBytes;
}

// Archive names and the packer's temporaries of them in the media directory: a known prefix,
// 14 digits and ".zip", then (temporaries) ".part" and whatever the ZIP writer appends.
enum class MediaName { kOther, kArchive, kPart, kScrap };

MediaName ClassifyMediaName(const std::string& name) {
  for (const char* prefix : {"红外相机-", "环境传感器-", "CamtrapDP-"}) {
    const std::string p(prefix);
    if (name.compare(0, p.size(), p) != 0) continue;
    size_t i = p.size();
    for (size_t k = 0; k < 14; ++k, ++i) {
      if (i >= name.size() || name[i] < '0' || name[i] > '9') return MediaName::kOther;
    }
    std::string rest = name.substr(i);
    if (rest == ".zip") return MediaName::kArchive;
    if (rest == ".zip" + std::string(kArchiveTempSuffix)) return MediaName::kPart;
    if (rest.rfind(".zip", 0) == 0) return MediaName::kScrap;
    return MediaName::kOther;
  }
  return MediaName::kOther;
}

}  // namespace

bool EnvironmentFault(const DownloadsSettings& settings, const std::exception& e) {
  if (dynamic_cast<const EnvironmentError*>(&e) || dynamic_cast<const sqlet::DriverError*>(&e)) return true;
  if (const auto* c = dynamic_cast<const CopyError*>(&e)) return EnvironmentErrno(c->err());
  if (const auto* s = dynamic_cast<const std::system_error*>(&e)) {
    if (s->code().category() == std::generic_category() || s->code().category() == std::system_category()) {
      if (EnvironmentErrno(s->code().value())) return true;
    }
  }
  if (const auto* f = dynamic_cast<const fs::filesystem_error*>(&e)) {
    if (EnvironmentErrno(f->code().value())) return true;
  }
  return LowSpace(settings.media_path) || LowSpace(settings.download_path);
}

int SweepMedia(const DownloadsSettings& settings, bool archives_too) {
  struct Found {
    std::string name;
    MediaName kind;
  };
  std::vector<Found> found;
  {
    std::error_code ec;
    for (fs::directory_iterator it(settings.media_path, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      MediaName kind = ClassifyMediaName(name);
      if (kind == MediaName::kOther || (kind == MediaName::kArchive && !archives_too)) continue;
      if (!it->is_regular_file(ec)) continue;
      found.push_back({name, kind});
    }
    if (ec) throw EnvironmentError("download: list " + settings.media_path + ": " + ec.message());
  }
  int removed = 0;
  for (const Found& f : found) {
    const std::string path = sys::JoinPath(settings.media_path, f.name);
    if (f.kind == MediaName::kPart) {
      // A pass that stopped between naming its archive in the row and renaming it into place:
      // finish it. Any other temporary is an archive no row will name.
      const std::string final_name = f.name.substr(0, f.name.size() - std::string(kArchiveTempSuffix).size());
      auto named = base::DB().QueryRow(kSelectPackedByName, {final_name, ToInt(DownloadState::kPacked)});
      const std::string final_path = sys::JoinPath(settings.media_path, final_name);
      if (named && !sys::PathExists(final_path)) {
        sys::RenameDurably(path, final_path);
        kelog::Log("download {{id}}: archive {{file}} put in place after an interrupted pass",
                   {"id", named->Str("id"), "file", final_name});
        continue;
      }
    } else if (f.kind == MediaName::kArchive) {
      if (base::DB().QueryRow(kSelectAnyByName, {f.name})) continue;
    }
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
      kelog::Log("download: orphan {{file}} not removed: {{err}}", {"file", f.name, "err", ec.message()});
      continue;
    }
    kelog::Log("download: orphan {{file}} removed", {"file", f.name});
    ++removed;
  }
  return removed;
}

void RegisterCamtrapDpPacker(PackFn fn) {
  std::lock_guard<std::mutex> lock(camtrapdp_mu);
  camtrapdp_packer = std::move(fn);
}

std::string ArchiveName(int64_t type, sys::TimePoint now) {
  const char* prefix = type == kCamera   ? "红外相机-"
                       : type == kSensor   ? "环境传感器-"
                       : type == kCamtrapDp ? "CamtrapDP-"
                                            : nullptr;
  if (!prefix) return "";
  sys::LocalParts p = sys::ToLocal(now);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return std::string(prefix) + stamp + ".zip";
}

PackOutcome DownloadPass(const DownloadsSettings& settings, const sys::Clock& clock, sys::Sleeper& sleeper,
                         PackerState& state) {
  state.taken = false;
  RequireDirectory(settings.media_path, "media directory");
  // Temporaries of a pass that failed or was killed; at the first pass also archives no row
  // names (a crash between writing one and recording it, in earlier versions).
  SweepMedia(settings, !state.swept);
  state.swept = true;
  auto row = base::DB().QueryRow(kSelectNextToPack,
                           {ToInt(DownloadState::kQueued), ToInt(DownloadState::kPacking)});
  if (!row) {
    sleeper.Sleep(kPackIdle);
    return PackOutcome::kIdle;
  }
  std::string id = row->Str("id");
  if (id != state.id) state.failures = 0;
  state.taken = true;
  state.id = id;
  state.type = row->Int("type");
  state.tmp_dir = row->Str("tmp_dir");

  if (!KnownType(state.type)) {
    base::DB().Exec(kUpdateState, {ToInt(DownloadState::kFailed), id});
    kelog::Log("download {{id}}: unknown type {{type}}, given up", {"id", id, "type", row->Str("type")});
    state = PackerState{};
    return PackOutcome::kGivenUp;
  }
  if (row->Int("status") == ToInt(DownloadState::kQueued) || !PlainDigits(state.tmp_dir)) {
    state.tmp_dir = std::to_string(clock.NowMs());
    base::DB().Exec(kUpdateTaken, {ToInt(DownloadState::kPacking), state.tmp_dir, id});
  }
  const std::string name = ArchiveName(state.type, clock.Now());
  const std::string work = WorkDir(settings, state.type, state.tmp_dir);

  // A pass interrupted earlier may have left files behind (half-written workbook temporaries
  // included): start from an empty directory, so the archive holds exactly this pass's files.
  std::error_code ec;
  fs::remove_all(work, ec);
  if (ec) throw kelog::Error("download: clear " + work + ": " + ec.message());
  sys::MkdirAll(work, state.type == kCamera ? 0755 : 0777);

  if (state.type == kCamera) {
    // Without the storage every file would read as missing and the package would come out
    // empty, a failure reported as success.
    RequireDirectory(settings.dst_path, "resource storage");
    CopyTally t = CopyCameraResources(base::DB(), row->Int("zorid"), row->Str("imei"), settings.dst_path, work);
    kelog::Dbg("download {{id}}: {{copied}} files copied, {{missing}} missing, {{refused}} refused",
               {"id", id, "copied", t.copied, "missing", t.missing, "refused", t.refused});
  } else if (state.type == kSensor) {
    PackSensors(row->Int("zorid"), work);
  } else {
    PackFn pack = CamtrapDpPacker();
    if (!pack) throw EnvironmentError("download: no Camtrap DP packer installed");
    pack(id, work);
  }
  // The archive is complete and on disk under a temporary name before the row names it, and
  // gets its name only after the row does. A crash before the UPDATE leaves a temporary that
  // the next pass removes (the row is packed again); a crash after it leaves a temporary that
  // the next pass renames into place, since the row names it. No archive is ever left that no
  // row names, and a row never names a file that a restart cannot put in place.
  const std::string archive = sys::JoinPath(settings.media_path, name);
  const std::string part = archive + kArchiveTempSuffix;
  common::toZip(work, part);
  sys::SyncPath(part);
  fs::remove(work, ec);  // best effort: an empty directory left behind harms nothing

  base::DB().Exec(kUpdatePacked, {name, ToInt(DownloadState::kPacked), id});
  sys::RenameDurably(part, archive);
  kelog::Log("download {{id}} packed: {{file}}", {"id", id, "file", name});
  state = PackerState{};
  return PackOutcome::kPacked;
}

bool NoteFailedPass(const DownloadsSettings& settings, PackerState& state) {
  if (!state.taken) return false;
  if (++state.failures < kPackAttempts) return false;
  base::DB().Exec(kUpdateStateFrom, {ToInt(DownloadState::kFailed), state.id, ToInt(DownloadState::kPacking)});
  if (PlainDigits(state.tmp_dir) && KnownType(state.type)) {
    std::error_code ec;
    fs::remove_all(WorkDir(settings, state.type, state.tmp_dir), ec);
    if (ec) kelog::Log("download {{id}}: work directory not removed: {{err}}", {"id", state.id, "err", ec.message()});
  }
  kelog::Log("download {{id}}: given up after {{n}} failed passes", {"id", state.id, "n", state.failures});
  state = PackerState{};
  return true;
}

std::unique_ptr<common::WorkerLoop> MakePacker(const DownloadsSettings& settings, const sys::Clock& clock,
                                       sys::Sleeper& sleeper) {
  auto state = std::make_shared<PackerState>();
  auto pass = [settings, &clock, &sleeper, state]() {
    try {
      DownloadPass(settings, clock, sleeper, *state);
    } catch (const std::exception& e) {
      // A fault of the machine (database, full disk, missing directory) is retried with the
      // loop's back-off and never counts against the row; a fault of the row does.
      if (!EnvironmentFault(settings, e)) {
        common::RunPass({"worker", "startDownload"}, [&] { NoteFailedPass(settings, *state); });
      }
      throw;
    }
    return common::PassResult::Good(kPackInterval);
  };
  // A back-off shorter than the pause between good passes would make a failing packer busier
  // than a working one: it starts at that pause.
  return std::make_unique<common::WorkerLoop>(
      common::WorkerOptions{"startDownload", {}, kPackInterval, std::chrono::seconds(60)},
      pass, clock, sleeper);
}

void DownloadLoop(const DownloadsSettings& settings, const sys::Clock& clock, sys::Sleeper& sleeper,
                  const std::function<bool()>& go_on) {
  MakePacker(settings, clock, sleeper)->RunWhile(go_on);
}

std::string ExpiryCutoff(sys::TimePoint now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday -= 7;  // calendar days: mktime normalises the date and finds the offset of that day
  tm.tm_isdst = -1;
  return sys::FormatDateTimeSec(static_cast<int64_t>(std::mktime(&tm)));
}

int64_t ExpireDownloads(const DownloadsSettings& settings, const sys::Clock& clock, std::ostream& out) {
  const std::string cutoff = ExpiryCutoff(clock.Now());
  out << ("this is cuurnt date: " + cutoff + "\n") << std::flush;
  struct Expired {
    std::string id, filename;
  };
  std::vector<Expired> rows;
  sqlet::Rows cur = base::DB().Query(kSelectExpiring, {ToInt(DownloadState::kPacked), cutoff});
  sqlet::FetchRow(cur, [&](sqlet::Record& r) {
    rows.push_back({r.Str("id"), r.Str("filename")});
    return true;
  });
  for (const Expired& e : rows) {
    base::DB().Exec(kUpdateState, {ToInt(DownloadState::kExpired), e.id});
    // Only the last path element: the archive lies directly in the media directory.
    std::string name = sys::BaseName(e.filename);
    if (!name.empty() && name != "." && name != ".." && name != "/") {
      ::unlink(sys::JoinPath(settings.media_path, name).c_str());  // failure ignored: the row says expired
    }
    kelog::Log("download {{id}} expired: {{file}}", {"id", e.id, "file", e.filename});
  }
  return static_cast<int64_t>(rows.size());
}

std::unique_ptr<common::WorkerLoop> MakeExpiry(const DownloadsSettings& settings, const sys::Clock& clock,
                                       sys::Sleeper& sleeper, std::ostream& out) {
  auto pass = [settings, &clock, &out]() {
    ExpireDownloads(settings, clock, out);
    return common::PassResult::Good(kExpiryInterval);
  };
  return std::make_unique<common::WorkerLoop>(common::WorkerOptions{"downloadExpiry", {}}, pass, clock, sleeper);
}

void ExpiryLoop(const DownloadsSettings& settings, const sys::Clock& clock, sys::Sleeper& sleeper,
                std::ostream& out, const std::function<bool()>& go_on) {
  MakeExpiry(settings, clock, sleeper, out)->RunWhile(go_on);
}

void startDownload(const DownloadsSettings& settings) {
  common::StartWorker(common::group::kPacker, MakePacker(settings, sys::RealClock(), sys::RealSleeper()));
  common::StartWorker(common::group::kPacker, MakeExpiry(settings, sys::RealClock(), sys::RealSleeper(), std::cout));
}

}  // namespace downloads

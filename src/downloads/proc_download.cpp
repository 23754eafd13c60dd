#include "downloads/proc_download.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <vector>

#include "devices/zip.h"
#include "downloads/pack_icam.h"
#include "downloads/sensor_book.h"
#include "kelog/kelog.h"
#include "service/config.h"
#include "service/store.h"
#include "service/worker.h"
#include "sqlet/sqlet.h"
#include "sys/file.h"
#include "sys/time.h"

namespace service {

namespace {

namespace fs = std::filesystem;

// tmp_dir as the packer writes it: Unix milliseconds in decimal. Anything else (a row edited by
// hand) is never used as a path element.
bool PlainDigits(const std::string& s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// REQUIRES: type is kDownloadCamera or kDownloadSensor and PlainDigits(tmp_dir).
std::string WorkDir(int64_t type, const std::string& tmp_dir) {
  return sys::JoinPath(config.DownloadPath, std::string(type == kDownloadCamera ? "icam/" : "sensor/") + tmp_dir);
}

// One workbook per sensor, "<zorid>.xlsx", of sensor zorid or (0) of every sensor.
void PackSensors(int64_t zorid, const std::string& dir) {
  struct Sensor {
    int64_t zorid;
    std::string type;
  };
  std::vector<Sensor> sensors;  // a few hundred at most; read before the workbooks need the pool
  sqlet::Rows rows = zorid != 0 ? DB().Query("SELECT zorid,type FROM sensor WHERE zorid=?", {zorid})
                                : DB().Query("SELECT zorid,type FROM sensor");
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    sensors.push_back({r.Int("zorid"), r.Str("type")});
    return true;
  });
  for (const Sensor& s : sensors) {
    SensorWorkbook(DB(), s.zorid, s.type, sys::JoinPath(dir, std::to_string(s.zorid) + ".xlsx"));
  }
}

}  // namespace

std::string ArchiveName(int64_t type, sys::TimePoint now) {
  const char* prefix = type == kDownloadCamera ? "红外相机-" : type == kDownloadSensor ? "环境传感器-" : nullptr;
  if (!prefix) return "";
  sys::LocalParts p = sys::ToLocal(now);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return std::string(prefix) + stamp + ".zip";
}

PackOutcome DownloadPass(const sys::Clock& clock, sys::Sleeper& sleeper, PackerState& state) {
  state.taken = false;
  auto row = DB().QueryRow(
      "SELECT id,zorid,imei,type,status,tmp_dir FROM download_log WHERE status=0 OR status=1 "
      "ORDER BY created ASC,id ASC LIMIT 1");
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

  if (state.type != kDownloadCamera && state.type != kDownloadSensor) {
    DB().Exec("UPDATE download_log SET status=4 WHERE id=?", {id});
    kelog::Log("download {{id}}: unknown type {{type}}, given up", {"id", id, "type", row->Str("type")});
    state = PackerState{};
    return PackOutcome::kGivenUp;
  }
  if (row->Int("status") == kDownloadQueued || !PlainDigits(state.tmp_dir)) {
    state.tmp_dir = std::to_string(clock.NowMs());
    DB().Exec("UPDATE download_log SET status=1,tmp_dir=? WHERE id=?", {state.tmp_dir, id});
  }
  const std::string name = ArchiveName(state.type, clock.Now());
  const std::string work = WorkDir(state.type, state.tmp_dir);

  // A pass interrupted earlier may have left files behind (half-written workbook temporaries
  // included): start from an empty directory, so the archive holds exactly this pass's files.
  std::error_code ec;
  fs::remove_all(work, ec);
  if (ec) throw kelog::Error("download: clear " + work + ": " + ec.message());
  sys::MkdirAll(work, state.type == kDownloadCamera ? 0755 : 0777);

  if (state.type == kDownloadCamera) {
    CopyTally t = CopyCameraResources(DB(), row->Int("zorid"), row->Str("imei"), config.FserveDstPath, work);
    kelog::Dbg("download {{id}}: {{copied}} files copied, {{missing}} missing, {{refused}} refused",
               {"id", id, "copied", t.copied, "missing", t.missing, "refused", t.refused});
  } else {
    PackSensors(row->Int("zorid"), work);
  }
  toZip(work, sys::JoinPath(config.MediaPath, name));
  fs::remove(work, ec);  // best effort: an empty directory left behind harms nothing

  DB().Exec("UPDATE download_log SET filename=?,status=2 WHERE id=?", {name, id});
  kelog::Log("download {{id}} packed: {{file}}", {"id", id, "file", name});
  state = PackerState{};
  return PackOutcome::kPacked;
}

bool NoteFailedPass(PackerState& state) {
  if (!state.taken) return false;
  if (++state.failures < kPackAttempts) return false;
  DB().Exec("UPDATE download_log SET status=4 WHERE id=? AND status=1", {state.id});
  if (PlainDigits(state.tmp_dir) && (state.type == kDownloadCamera || state.type == kDownloadSensor)) {
    std::error_code ec;
    fs::remove_all(WorkDir(state.type, state.tmp_dir), ec);
    if (ec) kelog::Log("download {{id}}: work directory not removed: {{err}}", {"id", state.id, "err", ec.message()});
  }
  kelog::Log("download {{id}}: given up after {{n}} failed passes", {"id", state.id, "n", state.failures});
  state = PackerState{};
  return true;
}

void DownloadLoop(const sys::Clock& clock, sys::Sleeper& sleeper, const std::function<bool()>& go_on) {
  PackerState state;
  while (go_on()) {
    if (!RunPass({"worker", "startDownload"}, [&] { DownloadPass(clock, sleeper, state); })) {
      RunPass({"worker", "startDownload"}, [&] { NoteFailedPass(state); });
    }
    sleeper.Sleep(kPackInterval);
  }
}

std::string ExpiryCutoff(sys::TimePoint now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday -= 7;  // calendar days: mktime normalises the date and finds the offset of that day
  tm.tm_isdst = -1;
  return sys::FormatDateTimeSec(static_cast<int64_t>(std::mktime(&tm)));
}

int64_t ExpireDownloads(const sys::Clock& clock, std::ostream& out) {
  const std::string cutoff = ExpiryCutoff(clock.Now());
  out << ("this is cuurnt date: " + cutoff + "\n") << std::flush;
  struct Expired {
    std::string id, filename;
  };
  std::vector<Expired> rows;
  sqlet::Rows cur = DB().Query("SELECT id,filename,updated FROM download_log WHERE status=2 AND updated < ?", {cutoff});
  sqlet::FetchRow(cur, [&](sqlet::Record& r) {
    rows.push_back({r.Str("id"), r.Str("filename")});
    return true;
  });
  for (const Expired& e : rows) {
    DB().Exec("UPDATE download_log SET status=3 WHERE id=?", {e.id});
    // Only the last path element: the archive lies directly in the media directory.
    std::string name = sys::BaseName(e.filename);
    if (!name.empty() && name != "." && name != ".." && name != "/") {
      ::unlink(sys::JoinPath(config.MediaPath, name).c_str());  // failure ignored: the row says expired
    }
    kelog::Log("download {{id}} expired: {{file}}", {"id", e.id, "file", e.filename});
  }
  return static_cast<int64_t>(rows.size());
}

void ExpiryLoop(const sys::Clock& clock, sys::Sleeper& sleeper, std::ostream& out,
                const std::function<bool()>& go_on) {
  while (go_on()) {
    RunPass({"worker", "downloadExpiry"}, [&] { ExpireDownloads(clock, out); });
    sleeper.Sleep(kExpiryInterval);
  }
}

void startDownload() {
  StartTask("startDownload", [] { DownloadLoop(sys::RealClock(), sys::RealSleeper(), [] { return true; }); });
  StartTask("downloadExpiry",
            [] { ExpiryLoop(sys::RealClock(), sys::RealSleeper(), std::cout, [] { return true; }); });
}

}  // namespace service

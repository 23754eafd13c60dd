#include "ingest/proc_meta.h"

#include <fcntl.h>
#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>

#include <boost/json/object.hpp>

#include "base/media.h"
#include "base/store.h"
#include "biodiv/placement.h"
#include "common/file_routines.h"
#include "common/worker.h"
#include "kelog/kelog.h"
#include "ondemand/ondemand.h"
#include "openapi/openapi.h"
#include "ruta/json.h"
#include "sensors/sensor_stream.h"
#include "sensors/sensors.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"
#include "sys/file.h"
#include "sys/time.h"

namespace ingest {

namespace {

// JSON as encoding/json's Marshal writes it: compact, with < > & escaped.
constexpr ruta::JsonStyle kMarshalJson{0, true, false};

using common::ErrnoText;

// A failure of the file-server directory itself (cannot create, write, sync or rename into
// it: unwritable, full, read-only): every camera file would meet it now, so the pass stops.
class TargetError : public kelog::Error {
 public:
  using kelog::Error::Error;
};

// Whether a failure of one file means the next files would fail the same way now.
bool Blocks(const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const sqlet::DriverError& e) {
    return sqlet::IsConnectionLost(e.code());  // also "cannot connect" (2002, 2003)
  } catch (const TargetError&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool IsFullOrQuota(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

// Copies all of in to out from their current offsets; in-kernel where the file systems allow.
// A failure to read raises kelog::Error, a failure to write TargetError.
void CopyData(int in, int out, const std::string& src, const std::string& dst) {
  bool kernel = true;
  char buf[64 * 1024];
  for (;;) {
    if (kernel) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return;
      if (errno == EINTR) continue;
      if (IsFullOrQuota(errno)) throw TargetError(ErrnoText("copy to", dst, errno));
      // Anything else: go on with read/write from where the kernel copy stopped, which tells
      // a failing source from a failing target.
      kernel = false;
    }
    ssize_t got = ::read(in, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw kelog::Error(ErrnoText("read", src, errno));
    }
    if (got == 0) return;
    for (ssize_t off = 0; off < got;) {
      ssize_t put = ::write(out, buf + off, static_cast<size_t>(got - off));
      if (put < 0) {
        if (errno == EINTR) continue;
        throw TargetError(ErrnoText("write", dst, errno));
      }
      off += put;
    }
  }
}

// Temporary copies of this worker: "." + target name + "." + 8 hex digits + ".part".
constexpr std::string_view kPartSuffix = ".part";

constexpr std::string_view kSelectWithLabel = "SELECT 1 AS x FROM resource WHERE id=? AND r_type_label=?";
// A picture's row; its uuid is the HD meta number.
constexpr std::string_view kReplacePhoto =
    "REPLACE INTO resource (id,biotope,zorid,file_type,r_type_label,hd_meta_no,video_meta_no,place_date,"
    "shoot_ts,created) VALUES (?,?,?,?,?,?,?,?,?,?)";
// The same, unless the row (id, then label as the last two arguments) holds the HD image.
constexpr std::string_view kReplacePhotoUnlessHd =
    "REPLACE INTO resource (id,biotope,zorid,file_type,r_type_label,hd_meta_no,video_meta_no,place_date,"
    "shoot_ts,created) SELECT ?,?,?,?,?,?,?,?,?,? FROM DUAL "
    "WHERE NOT EXISTS (SELECT 1 FROM resource WHERE id=? AND r_type_label=?)";
// A video's row; its uuid is the video meta number.
constexpr std::string_view kReplaceVideo =
    "REPLACE INTO resource (id,biotope,zorid,file_type,r_type_label,video_meta_no,place_date,shoot_ts,created) "
    "VALUES (?,?,?,?,?,?,?,?,?)";

bool IsTempCopyName(std::string_view name) {
  if (name.size() < 1 + 1 + 1 + 8 + kPartSuffix.size() || name[0] != '.' ||
      name.substr(name.size() - kPartSuffix.size()) != kPartSuffix) {
    return false;
  }
  std::string_view hex = name.substr(name.size() - kPartSuffix.size() - 8, 8);
  if (name[name.size() - kPartSuffix.size() - 9] != '.') return false;
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Copies body to target through a temporary name in the target's directory, syncs it,
// renames it into place and syncs the directory, so the file server never sees a partial
// file and the file is on disk before any row names it. A failure leaves no temporary file
// and the target as it was.
void CopyIntoPlace(const std::string& body, const std::string& target) {
  sys::UniqueFd in(::open(body.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw kelog::Error(ErrnoText("open", body, errno));
  const std::string dir = sys::DirName(target);
  std::string tmp = dir + "/." + sys::BaseName(target) + "." + sys::RandomHex(4) + std::string(kPartSuffix);
  sys::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (out.get() < 0) throw TargetError(ErrnoText("create", tmp, errno));
  try {
    CopyData(in.get(), out.get(), body, tmp);
    if (::fsync(out.get()) != 0) throw TargetError(ErrnoText("sync", tmp, errno));
    if (int err = out.Close(); err != 0) throw TargetError(ErrnoText("close", tmp, err));
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      int err = errno;
      // A directory in the target's place is this file's own trouble; the rest is the directory's.
      if (err == EISDIR || err == ENOTEMPTY || err == EEXIST) throw kelog::Error(ErrnoText("rename to", target, err));
      throw TargetError(ErrnoText("rename to", target, err));
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  sys::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0 || ::fsync(d.get()) != 0) throw TargetError(ErrnoText("sync", dir, errno));
}

// Deletes a file; a missing file counts as deleted. Raises on any other failure.
void RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw kelog::Error(ErrnoText("remove", path, errno));
}

}  // namespace

MetaDirs MetaDirs::From(const IngestSettings& s) {
  MetaDirs d{s.torv_path, s.fserve_path, s.media_path, s.cache_path, s.biodiv, s.work_dir,
              {s.failed_dir, s.failed_max_bytes}, {}};
  d.unpack.max_bytes = s.max_unpacked_bytes;
  return d;
}

MetaIngester::MetaIngester(MetaDirs dirs, const sys::Clock& clock) : dirs_(std::move(dirs)), clock_(clock) {}

std::vector<std::string> MetaIngester::ListMetaFiles() const {
  std::string pattern = dirs_.torv_path.empty() ? "*.meta" : sys::JoinPath(dirs_.torv_path, "*.meta");
  glob_t g{};
  // GLOB_PERIOD: "*" matches a leading dot too, so no meta file hides from the worker.
  int rc = ::glob(pattern.c_str(), GLOB_PERIOD, nullptr, &g);
  std::vector<std::string> files;
  if (rc == 0) {
    files.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  } else if (rc != GLOB_NOMATCH) {
    kelog::Log("处理目录下meta文件:[{{err}}]", {"err", rc == GLOB_NOSPACE ? "glob: out of memory" : "glob: read error"});
  }
  ::globfree(&g);
  std::sort(files.begin(), files.end());  // byte order, whatever the locale
  return files;
}

void MetaIngester::RemoveStaleTempFiles() const {
  const std::string dir = dirs_.fserve_path.empty() ? "." : dirs_.fserve_path;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno != ENOENT) kelog::Log("{{err}}", {"err", ErrnoText("open directory", dir, errno)});
    return;
  }
  std::vector<std::string> stale;
  while (const struct dirent* e = ::readdir(d)) {
    if (IsTempCopyName(e->d_name)) stale.push_back(sys::JoinPath(dir, e->d_name));
  }
  ::closedir(d);
  for (const std::string& path : stale) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      kelog::Log("{{err}}", {"err", ErrnoText("remove", path, errno)});
    }
  }
}

common::PassResult MetaIngester::Pass() {
  std::vector<std::string> files = ListMetaFiles();
  // Forget files that left the directory some other way.
  std::erase_if(retry_, [&](const auto& kv) { return !std::binary_search(files.begin(), files.end(), kv.first); });
  if (files.empty()) return common::PassResult::Good(kIdlePoll);
  bool handled = false;
  int64_t done = 0;  // files ingested in this pass
  sys::TimePoint next_due = sys::TimePoint::max();
  for (const std::string& f : files) {
    auto it = retry_.find(f);
    if (it != retry_.end() && clock_.Now() < it->second.due) {
      next_due = std::min(next_due, it->second.due);
      continue;
    }
    handled = true;
    MetaOutcome outcome = HandleMetaFile(f);
    if (outcome == MetaOutcome::kDone) {
      retry_.erase(f);
      ++done;
      continue;
    }
    // Not the file's fault: the files after it would fail alike (and log alike), so the pass
    // ends here and the loop backs off. The file keeps its place in the retry table.
    if (outcome == MetaOutcome::kBlocked) return common::PassResult::Failed(done);
    Retry& r = retry_[f];
    ++r.failures;
    auto wait = kFirstRetry;
    for (int i = 1; i < r.failures && wait < kMaxRetry; ++i) wait *= 2;
    r.due = clock_.Now() + std::min(wait, kMaxRetry);
    next_due = std::min(next_due, r.due);
  }
  if (handled) return common::PassResult::Good(std::chrono::milliseconds(0), done);
  auto until = std::chrono::duration_cast<std::chrono::milliseconds>(next_due - clock_.Now());
  return common::PassResult::Good(std::clamp(until, std::chrono::milliseconds(1), kIdlePoll));
}

MetaOutcome MetaIngester::HandleMetaFile(const std::string& meta_path) {
  std::exception_ptr err;
  kelog::Catch(&err, {}, [&] { HandleUnit(meta_path); });
  if (err) return Blocks(err) ? MetaOutcome::kBlocked : MetaOutcome::kKept;
  if (::unlink(meta_path.c_str()) != 0 && errno != ENOENT) {
    // Kept by accident rather than by rule: count it as a failure so it is retried with a pause.
    kelog::Log("删除meta文件失败:[{{err}}]", {"err", ErrnoText("remove", meta_path, errno)});
    return MetaOutcome::kKept;
  }
  return MetaOutcome::kDone;
}

void MetaIngester::HandleUnit(const std::string& meta_path) {
  sys::UniqueFd fd(::open(meta_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      kelog::Dbg("{{bn}} 文件不存在", {"bn", meta_path});
      return;
    }
    // Unreadable now (permissions, I/O error): kept for another try. Read as empty, it would
    // pass for stale and be deleted, and its body would never be ingested.
    throw kelog::Error(ErrnoText("open", meta_path, errno));
  }
  const std::string meta_text = common::ReadAll(fd.get(), meta_path);
  fmeta m = ParseMeta(meta_text);

  std::string body = BodyPath(meta_path, m);
  if (body.empty() || !common::Exists(body)) return;  // stale meta file: deleted

  if (m.DataType == "iot") {
    IngestSensorStream(meta_path, m, body);
    return;
  }
  const ResourceKind* kind = FindKind(m.DataType);
  if (kind == nullptr) {
    RemoveFile(body);
    return;
  }
  IngestCamera(meta_path, meta_text, m, *kind, body);
}

// Order of the steps, so that the process may die after any of them and a redo of the meta
// file stores the resource exactly once: (1) the body is copied into place (a redo copies
// it again over the same name); (2) the resource row, the closed request and the open-API
// record are written in one transaction (a redo writes the same row and the same record id
// again); (3) the body is removed; (4) the meta file is removed by the caller (a redo finds
// no body and drops the meta file as stale). A failed copy changes no row.
void MetaIngester::IngestCamera(const std::string& meta_path, const std::string& meta_text, const fmeta& m,
                                const ResourceKind& kind, const std::string& body) {
  std::string id = ResourceId(m.XHabitat, m.XOriginPath);
  std::vector<std::string> parts = SplitHabitat(m.XHabitat);
  if (parts.size() < 3) throw kelog::Error("habitat " + m.XHabitat + " has fewer than three parts");
  const int64_t now = clock_.NowSec();
  const int64_t shoot_ts = CorrectShootTime(m.XShootTime, now);
  sqlet::Pool& db = base::DB();
  const bool thumbnail = kind.data_type == "thumbnail";

  // A late or repeated standard image must not replace an HD image already fetched: neither
  // its row nor its file. This worker is the only writer of resource rows, so the answer
  // holds until the transaction below.
  if (thumbnail && db.QueryRow(kSelectWithLabel, {id, std::string(kHdLabel)})) {
    RemoveFile(body);
    kelog::Log("标清图 {{id}} 已有高清图, 不替换", {"id", id, "uuid", m.Uuid});
    return;
  }

  std::string target = sys::JoinPath(dirs_.fserve_path.empty() ? "." : dirs_.fserve_path, id);
  try {
    sys::MkdirAll(sys::DirName(target), 0777);
  } catch (const std::exception& e) {
    throw TargetError(e.what());
  }
  CopyIntoPlace(body, target);

  std::optional<std::string> record = OpenApiRecord(m, kind, parts[1], shoot_ts);
  sqlet::BeginRetry(db, [&](sqlet::Tx& tx) {
    if (kind.uuid_is_hd) {
      sqlet::Args args{id, m.XHabitat, m.Zorid, kind.file_type, kind.type_label, m.Uuid, m.XVideoID, parts[2],
                       shoot_ts, now};
      if (thumbnail) {
        args.emplace_back(id);
        args.emplace_back(std::string(kHdLabel));
        tx.Exec(kReplacePhotoUnlessHd, args);
      } else {
        tx.Exec(kReplacePhoto, args);
      }
    } else {
      tx.Exec(kReplaceVideo,
          {id, m.XHabitat, m.Zorid, kind.file_type, kind.type_label, m.Uuid, parts[2], shoot_ts, now});
    }
    // The photo's deployment and event, in the same transaction as its row: a crash leaves
    // both or neither, and a redo finds the photo placed.
    if (kind.file_type == 10 && biodiv::IsPhotoLabel(std::string(kind.type_label))) {
      int64_t zorid = 0;
      const auto [end, ec] = std::from_chars(m.Zorid.data(), m.Zorid.data() + m.Zorid.size(), zorid);
      if (ec == std::errc() && end == m.Zorid.data() + m.Zorid.size()) {
        biodiv::PlacePhoto(tx, dirs_.biodiv, {id, zorid, parts[2], shoot_ts});
      }
    }
    if (kind.data_type == "photo") {
      ondemand::MarkRequestReceived(tx, ondemand::SyncKind::kHd, m.XHabitat, m.Uuid, clock_.NowMs());
    } else if (kind.data_type == "video") {
      ondemand::MarkRequestReceived(tx, ondemand::SyncKind::kVideo, m.XHabitat, m.Uuid, clock_.NowMs());
    }
    if (record) {
      // The id is derived from the meta file (name and content), not random: a redo after a
      // crash between this commit and the removal of the meta file queues nothing twice.
      std::string record_id = sys::UuidFromSeed("openapi_data\n" + sys::BaseName(meta_path) + "\n" + meta_text);
      openapi::QueueOpenapiData(tx, record_id, "ircam_data", *record, clock_.NowMs());
    }
  });
  RemoveFile(body);
}

std::optional<std::string> MetaIngester::OpenApiRecord(const fmeta& m, const ResourceKind& kind,
                                                       const std::string& camera_code, int64_t shoot_ts) const {
  base::Target t = base::getTarget(m.XOriginPath, dirs_.media_path, dirs_.cache_path);
  if (t.path.empty()) return std::nullopt;
  std::string content;
  try {
    content = common::ReadFileToBytes(t.path);
  } catch (const kelog::Error& e) {
    // An unreadable cache copy is sent with empty content rather than not at all.
    kelog::Dbg("{{err}}", {"err", e.what()});
    content.clear();
  }
  boost::json::object rec;  // members in the record's declared order
  rec["camera_code"] = camera_code;
  rec["event_create_time"] = sys::FormatDateTimeSec(shoot_ts);
  rec["file_name"] = m.XOriginPath;
  rec["file_type"] = kind.kind_name;
  rec["File"] = sys::Base64Encode(content);
  return ruta::WriteJson(rec, kMarshalJson);
}

void MetaIngester::IngestSensorStream(const std::string& meta_path, const fmeta& m, const std::string& body) {
  sqlet::Record device{{"biotope", m.XHabitat},
                       {"zorid", m.Zorid},
                       {"network", m.Network},
                       {"status", ToInt(sensors::SensorStatus::kNormal)},
                       {"created", clock_.NowSec()}};
  std::string name = sys::BaseName(meta_path);
  if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".meta") == 0) name.resize(name.size() - 5);
  // The body is unpacked straight into this instance's private work directory, under a name
  // created afresh (never opened if something, a link included, is there).
  const std::string work = dirs_.work_dir.empty() ? common::TempDir() : dirs_.work_dir;
  const std::string unpacked = sys::JoinPath(work, name);
  bool body_spent = false;
  // The unpacked file never outlives the step (also when it fails). The body goes only when
  // its records are stored, or when it can never be stored (damaged, or not a SaiTong
  // stream); after a database failure it stays with its meta file for the next try.
  struct Cleanup {
    const std::string& unpacked;
    const std::string& body;
    const bool& body_spent;
    ~Cleanup() {
      ::unlink(unpacked.c_str());
      if (body_spent && ::unlink(body.c_str()) != 0 && errno != ENOENT) {
        kelog::Log("删除文件失败:[{{err}}]", {"err", ErrnoText("remove", body, errno)});
      }
    }
  } cleanup{unpacked, body, body_spent};

  RemoveFile(unpacked);  // what a crash in this step left
  try {
    common::DecompressSingleFile(body, work, name, dirs_.unpack);
  } catch (const common::UnpackLimitError& e) {
    // It would fill the disk or memory, now and at every retry: kept aside, never retried.
    MoveToFailed(dirs_.failed, {body, meta_path}, clock_.NowMs());
    kelog::Log("record stream {{name}} moved to {{dir}} and not retried: {{error}}",
               {"name", name, "dir", dirs_.failed.dir, "error", e.what()});
    return;
  }
  std::string data = common::ReadFileToBytes(unpacked);

  std::vector<sensors::StreamReading> readings;
  {
    body_spent = true;  // until the content is known to be sound
    // First record: 12-byte header (topic length at 9, message length little-endian at 10-11),
    // then the topic, then the message.
    if (data.size() < 12) throw kelog::Error("sensor stream " + body + " is shorter than a record header");
    size_t topic_len = static_cast<unsigned char>(data[9]);
    size_t msg_len = static_cast<size_t>(common::BytesToInt(std::string_view(data).substr(10, 2)));
    size_t msg_at = 12 + topic_len;
    if (data.size() < msg_at + msg_len) throw kelog::Error("sensor stream " + body + " ends inside its first record");
    std::string_view message = std::string_view(data).substr(msg_at, msg_len);
    if (message != "SaiTong") return;
    readings = sensors::DecodeSensorStream(data.substr(msg_at + msg_len));
    body_spent = false;
  }
  // The stream's name and content name this delivery: a redo of the same files makes the same
  // reading ids (see StreamReadingId).
  if (!readings.empty()) sensors::StoreSensorStream(base::DB(), readings, device, "SaiTong", name + "\n" + sys::Md5Hex(data));
  body_spent = true;
}

std::unique_ptr<common::WorkerLoop> MetaFileLoop(MetaIngester& ingester, const sys::Clock& clock, sys::Sleeper& sleeper) {
  return std::make_unique<common::WorkerLoop>(common::WorkerOptions{"startMetaFile", {}}, [&ingester] { return ingester.Pass(); },
                                      clock, sleeper);
}

void startMetaFile(const IngestSettings& settings) {
  auto* ingester = new MetaIngester(MetaDirs::From(settings), sys::RealClock());  // never freed: its loop runs for ever
  ingester->RemoveStaleTempFiles();
  common::StartWorker(common::group::kIngest, MetaFileLoop(*ingester, sys::RealClock(), sys::RealSleeper()));
}

}  // namespace ingest

#include "ingest/proc_meta.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/json/object.hpp>

#include "ingest/file_routines.h"
#include "kelog/kelog.h"
#include "ruta/json.h"
#include "service/config.h"
#include "service/media.h"
#include "service/sensor_stream.h"
#include "service/store.h"
#include "service/worker.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"
#include "sys/file.h"
#include "sys/time.h"

namespace service {

namespace {

// JSON as encoding/json's Marshal writes it: compact, with < > & escaped.
constexpr ruta::JsonStyle kMarshalJson{0, true, false};

std::string ErrnoText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// The rest of an open file. Raises on a read error.
std::string ReadAll(int fd, const std::string& path) {
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      data.append(buf, static_cast<size_t>(got));
    } else if (got == 0) {
      return data;
    } else if (errno != EINTR) {
      throw kelog::Error(ErrnoText("read", path, errno));
    }
  }
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Copies all of in to out from their current offsets; in-kernel where the file systems allow.
void CopyData(int in, int out, const std::string& src, const std::string& dst) {
  bool kernel = true;
  char buf[64 * 1024];
  for (;;) {
    if (kernel) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        throw kelog::Error(ErrnoText("copy to", dst, errno));
      }
      kernel = false;  // fall back to read/write from where the kernel copy stopped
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
        throw kelog::Error(ErrnoText("write", dst, errno));
      }
      off += put;
    }
  }
}

// Copies body to target through a temporary name in the target's directory and renames it
// into place, so the file server never sees a partial file.
void CopyIntoPlace(const std::string& body, const std::string& target) {
  sys::UniqueFd in(::open(body.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw kelog::Error(ErrnoText("open", body, errno));
  std::string tmp = sys::DirName(target) + "/." + sys::BaseName(target) + "." + sys::RandomHex(4) + ".part";
  sys::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (out.get() < 0) throw kelog::Error(ErrnoText("create", tmp, errno));
  try {
    CopyData(in.get(), out.get(), body, tmp);
    if (int err = out.Close(); err != 0) throw kelog::Error(ErrnoText("close", tmp, err));
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw kelog::Error(ErrnoText("rename to", target, errno));
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

// Deletes a file; a missing file counts as deleted. Raises on any other failure.
void RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw kelog::Error(ErrnoText("remove", path, errno));
}

}  // namespace

MetaDirs MetaDirs::FromConfig() {
  return MetaDirs{config.TorvPath, config.FservePath, config.MediaPath, config.FserveCahcePath};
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

std::chrono::milliseconds MetaIngester::Pass() {
  std::vector<std::string> files = ListMetaFiles();
  // Forget files that left the directory some other way.
  std::erase_if(retry_, [&](const auto& kv) { return !std::binary_search(files.begin(), files.end(), kv.first); });
  if (files.empty()) return kIdlePoll;
  bool handled = false;
  sys::TimePoint next_due = sys::TimePoint::max();
  for (const std::string& f : files) {
    auto it = retry_.find(f);
    if (it != retry_.end() && clock_.Now() < it->second.due) {
      next_due = std::min(next_due, it->second.due);
      continue;
    }
    handled = true;
    if (HandleMetaFile(f)) {
      retry_.erase(f);
      continue;
    }
    Retry& r = retry_[f];
    ++r.failures;
    auto wait = kFirstRetry;
    for (int i = 1; i < r.failures && wait < kMaxRetry; ++i) wait *= 2;
    r.due = clock_.Now() + std::min(wait, kMaxRetry);
    next_due = std::min(next_due, r.due);
  }
  if (handled) return std::chrono::milliseconds(0);
  auto until = std::chrono::duration_cast<std::chrono::milliseconds>(next_due - clock_.Now());
  return std::clamp(until, std::chrono::milliseconds(1), kIdlePoll);
}

bool MetaIngester::HandleMetaFile(const std::string& meta_path) {
  std::exception_ptr err;
  kelog::Catch(&err, {}, [&] { HandleUnit(meta_path); });
  if (err) return false;
  if (::unlink(meta_path.c_str()) != 0 && errno != ENOENT) {
    // Kept by accident rather than by rule: count it as a failure so it is retried with a pause.
    kelog::Log("删除meta文件失败:[{{err}}]", {"err", ErrnoText("remove", meta_path, errno)});
    return false;
  }
  return true;
}

void MetaIngester::HandleUnit(const std::string& meta_path) {
  fmeta m;
  sys::UniqueFd fd(::open(meta_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT) {
    kelog::Dbg("{{bn}} 文件不存在", {"bn", meta_path});
    return;
  }
  // Any other opening failure goes on with an empty meta record.
  if (fd.get() >= 0) m = ParseMeta(ReadAll(fd.get(), meta_path));

  std::string body = BodyPath(meta_path, m);
  if (body.empty() || !Exists(body)) return;  // stale meta file: deleted

  if (m.DataType == "iot") {
    IngestSensorStream(meta_path, m, body);
    return;
  }
  const ResourceKind* kind = FindKind(m.DataType);
  if (kind == nullptr) {
    RemoveFile(body);
    return;
  }
  IngestCamera(m, *kind, body);
}

void MetaIngester::IngestCamera(const fmeta& m, const ResourceKind& kind, const std::string& body) {
  std::string id = ResourceId(m.XHabitat, m.XOriginPath);
  std::vector<std::string> parts = SplitHabitat(m.XHabitat);
  if (parts.size() < 3) throw kelog::Error("habitat " + m.XHabitat + " has fewer than three parts");
  const int64_t now = clock_.NowSec();
  const int64_t shoot_ts = CorrectShootTime(m.XShootTime, now);
  sqlet::Pool& db = DB();

  if (kind.uuid_is_hd) {
    sqlet::Args args{id, m.XHabitat, m.Zorid, kind.file_type, kind.type_label, m.Uuid, m.XVideoID, parts[2],
                     shoot_ts, now};
    if (kind.data_type == "thumbnail") {
      // A late or repeated standard image must not replace an HD image already fetched. The
      // check rides in the same statement, so a thumbnail costs one round trip like a photo.
      args.emplace_back(id);
      args.emplace_back(std::string(kHdLabel));
      sqlet::Result r = db.Exec(
          "REPLACE INTO resource (id,biotope,zorid,file_type,r_type_label,hd_meta_no,video_meta_no,place_date,"
          "shoot_ts,created) SELECT ?,?,?,?,?,?,?,?,?,? FROM DUAL "
          "WHERE NOT EXISTS (SELECT 1 FROM resource WHERE id=? AND r_type_label=?)",
          args);
      if (r.rows_affected == 0) {
        RemoveFile(body);
        kelog::Log("标清图 {{id}} 已有高清图, 不替换", {"id", id, "uuid", m.Uuid});
        return;
      }
    } else {
      db.Exec(
          "REPLACE INTO resource (id,biotope,zorid,file_type,r_type_label,hd_meta_no,video_meta_no,place_date,"
          "shoot_ts,created) VALUES (?,?,?,?,?,?,?,?,?,?)",
          args);
    }
  } else {
    db.Exec(
        "REPLACE INTO resource (id,biotope,zorid,file_type,r_type_label,video_meta_no,place_date,shoot_ts,created) "
        "VALUES (?,?,?,?,?,?,?,?,?)",
        {id, m.XHabitat, m.Zorid, kind.file_type, kind.type_label, m.Uuid, parts[2], shoot_ts, now});
  }

  if (kind.data_type == "photo") {
    db.Exec("UPDATE sync_resource SET hd_state=3,hd_ts=? WHERE biotope=? AND hd_meta_no=?",
            {clock_.NowMs(), m.XHabitat, m.Uuid});
  } else if (kind.data_type == "video") {
    db.Exec("UPDATE sync_resource SET video_state=3,video_ts=? WHERE biotope=? AND video_meta_no=?",
            {clock_.NowMs(), m.XHabitat, m.Uuid});
  }

  std::string target = sys::JoinPath(dirs_.fserve_path.empty() ? "." : dirs_.fserve_path, id);
  if (!Exists(target)) {
    try {
      sys::MkdirAll(sys::DirName(target), 0777);
    } catch (const std::exception& e) {
      throw kelog::Error(e.what());
    }
  }

  // The copy is a unit of its own: a failed copy is logged and leaves the body in place, but
  // the meta file is still deleted.
  std::exception_ptr copy_err;
  kelog::Catch(&copy_err, {}, [&] { CopyIntoPlace(body, target); });
  if (copy_err) return;
  if (::unlink(body.c_str()) != 0) kelog::Log("删除文件失败:[{{err}}]", {"err", ErrnoText("remove", body, errno)});
  QueueOpenApi(m, kind, parts[1], shoot_ts);
}

void MetaIngester::QueueOpenApi(const fmeta& m, const ResourceKind& kind, const std::string& camera_code,
                                int64_t shoot_ts) {
  Target t = getTarget(m.XOriginPath, dirs_.media_path, dirs_.cache_path);
  if (t.path.empty()) return;
  std::string content;
  try {
    content = ReadFileToBytes(t.path);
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
  DB().Exec("INSERT INTO openapi_data (id,type,status,props,created) VALUES (?,?,?,?,?)",
            {sys::UuidV4(), "ircam_data", 1, ruta::WriteJson(rec, kMarshalJson), clock_.NowMs()});
}

void MetaIngester::IngestSensorStream(const std::string& meta_path, const fmeta& m, const std::string& body) {
  sqlet::Record device{{"biotope", m.XHabitat},
                       {"zorid", m.Zorid},
                       {"network", m.Network},
                       {"status", 1},
                       {"created", clock_.NowSec()}};
  std::string name = sys::BaseName(meta_path);
  if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".meta") == 0) name.resize(name.size() - 5);
  const std::string archive = TempDir() + "/" + name + ".tar.gz";
  std::string unpacked;
  bool body_read = false;
  // The temporary files never outlive the step (also when it fails); the body is deleted once
  // it has been read, whatever then happens to its records.
  struct Cleanup {
    const std::string& archive;
    const std::string& unpacked;
    const std::string& body;
    const bool& body_read;
    ~Cleanup() {
      ::unlink(archive.c_str());
      if (!unpacked.empty()) ::unlink(unpacked.c_str());
      if (body_read && ::unlink(body.c_str()) != 0 && errno != ENOENT) {
        kelog::Log("删除文件失败:[{{err}}]", {"err", ErrnoText("remove", body, errno)});
      }
    }
  } cleanup{archive, unpacked, body, body_read};

  RemoveFile(archive);  // CopyFile does not truncate: a stale longer copy would leave its tail
  CopyFile(body, archive);
  unpacked = DecompressSingleFile(archive, name);
  std::string data = ReadFileToBytes(unpacked);
  body_read = true;

  // First record: 12-byte header (topic length at 9, message length little-endian at 10-11),
  // then the topic, then the message.
  if (data.size() < 12) throw kelog::Error("sensor stream " + body + " is shorter than a record header");
  size_t topic_len = static_cast<unsigned char>(data[9]);
  size_t msg_len = static_cast<size_t>(BytesToInt(std::string_view(data).substr(10, 2)));
  size_t msg_at = 12 + topic_len;
  if (data.size() < msg_at + msg_len) throw kelog::Error("sensor stream " + body + " ends inside its first record");
  std::string_view message = std::string_view(data).substr(msg_at, msg_len);
  if (message != "SaiTong") return;
  DecodeSensorStream(data.substr(msg_at + msg_len), device, "SaiTong");
}

void MetaFileLoop(MetaIngester& ingester, sys::Sleeper& sleeper, const std::function<bool()>& go_on) {
  while (go_on()) {
    std::chrono::milliseconds wait = ingester.Pass();
    if (wait.count() > 0) sleeper.Sleep(wait);
  }
}

void startMetaFile() {
  StartTask("startMetaFile", [] {
    MetaIngester ingester(MetaDirs::FromConfig(), sys::RealClock());
    MetaFileLoop(ingester, sys::RealSleeper(), [] { return true; });
  });
}

}  // namespace service

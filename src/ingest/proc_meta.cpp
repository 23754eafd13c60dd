#include "ingest/proc_meta.h"

#include <fcntl.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <system_error>
#include <thread>
#include <functional>
#include <map>
#include <set>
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
#include "sys/durable.h"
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
// Pictures' rows, followed by one "(?,...)" of ten values per row; a picture's uuid is its HD
// meta number.
constexpr std::string_view kReplacePhotoRows =
    "REPLACE INTO resource (id,biotope,zorid,file_type,r_type_label,hd_meta_no,video_meta_no,place_date,"
    "shoot_ts,created) VALUES ";
// The same, unless the row (id, then label as the last two arguments) holds the HD image.
constexpr std::string_view kReplacePhotoUnlessHd =
    "REPLACE INTO resource (id,biotope,zorid,file_type,r_type_label,hd_meta_no,video_meta_no,place_date,"
    "shoot_ts,created) SELECT ?,?,?,?,?,?,?,?,?,? FROM DUAL "
    "WHERE NOT EXISTS (SELECT 1 FROM resource WHERE id=? AND r_type_label=?)";
// Videos' rows, followed by one "(?,...)" of nine values per row; a video's uuid is its video
// meta number.
constexpr std::string_view kReplaceVideoRows =
    "REPLACE INTO resource (id,biotope,zorid,file_type,r_type_label,video_meta_no,place_date,shoot_ts,created) "
    "VALUES ";

bool IsTempCopyName(std::string_view name) {
  if (name.size() < 1 + 1 + 1 + 8 + kPartSuffix.size() || name[0] != '.' ||
      name.substr(name.size() - kPartSuffix.size()) != kPartSuffix) {
    return false;
  }
  std::string_view hex = name.substr(name.size() - kPartSuffix.size() - 8, 8);
  if (name[name.size() - kPartSuffix.size() - 9] != '.') return false;
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Syncs the files at once from up to kSyncThreads threads: the file system then commits
// their journal entries together, a fraction of the cost of one sync after another. Returns
// each file's errno (0: synced). Fewer threads (down to this one) when none can be started.
constexpr size_t kSyncThreads = 8;
template <class File>
std::vector<int> SyncAll(const std::vector<File*>& files) {
  std::vector<int> err(files.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      if (::fsync(files[i]->out) != 0) err[i] = errno;
    }
  };
  std::vector<std::thread> helpers;
  for (size_t k = 1; k < std::min(kSyncThreads, files.size()); ++k) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads there are (this one at least) take the rest
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  return err;
}

// Deletes a file; a missing file counts as deleted. Raises on any other failure.
void RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw kelog::Error(ErrnoText("remove", path, errno));
}

}  // namespace

std::vector<std::vector<size_t>> SplitBatches(const std::vector<std::string>& ids, size_t batch) {
  batch = std::max<size_t>(batch, 1);
  // The files of each identifier, identifiers in the order of their first file.
  std::vector<std::vector<size_t>> groups;
  std::map<std::string, size_t> group_of;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto [it, fresh] = group_of.try_emplace(ids[i], groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  std::vector<std::vector<size_t>> out;
  for (const auto& g : groups) {
    if (out.empty() || out.back().size() + g.size() > batch) out.emplace_back();
    out.back().insert(out.back().end(), g.begin(), g.end());
  }
  for (auto& b : out) std::sort(b.begin(), b.end());  // name order within the batch
  return out;
}

MetaDirs MetaDirs::From(const IngestSettings& s) {
  MetaDirs d{s.torv_path, s.fserve_path, s.media_path, s.cache_path, s.biodiv, s.work_dir,
              {s.failed_dir, s.failed_max_bytes}, {}};
  d.unpack.max_bytes = s.max_unpacked_bytes;
  return d;
}

MetaIngester::MetaIngester(MetaDirs dirs, const sys::Clock& clock, int batch)
    : dirs_(std::move(dirs)), clock_(clock), batch_(static_cast<size_t>(std::clamp(batch, 1, kMaxBatch))) {}

std::vector<std::string> MetaIngester::ListMetaFiles(size_t limit,
                                                     const std::function<bool(const std::string&)>& skip) const {
  const std::string dir = dirs_.torv_path.empty() ? "." : dirs_.torv_path;
  std::vector<std::string> names;  // a max-heap of the first `limit` names seen so far
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno != ENOENT) kelog::Log("处理目录下meta文件:[{{err}}]", {"err", ErrnoText("open directory", dir, errno)});
    return names;
  }
  errno = 0;
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() < 5 || name.substr(name.size() - 5) != ".meta") continue;
    std::string path = dirs_.torv_path.empty() ? std::string(name) : sys::JoinPath(dirs_.torv_path, std::string(name));
    if (skip && skip(path)) continue;
    if (names.size() < limit) {
      names.push_back(std::move(path));
      std::push_heap(names.begin(), names.end());
    } else if (limit > 0 && path < names.front()) {
      std::pop_heap(names.begin(), names.end());
      names.back() = std::move(path);
      std::push_heap(names.begin(), names.end());
    }
    errno = 0;
  }
  if (errno != 0) kelog::Log("处理目录下meta文件:[{{err}}]", {"err", ErrnoText("read directory", dir, errno)});
  ::closedir(d);
  std::sort_heap(names.begin(), names.end());  // byte order, whatever the locale
  return names;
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

// One camera file on its way through a batch.
struct MetaIngester::CameraFile {
  std::string meta_path, meta_text, body;
  fmeta m;
  const ResourceKind* kind = nullptr;
  std::string id, target;
  std::vector<std::string> parts;  // of the habitat: at least three
  int64_t now = 0, shoot_ts = 0;

  std::string tmp;  // the temporary copy, while it exists
  int out = -1;     // open on tmp until it is synced
  bool live = true;  // still on its way to the batch's commit
  MetaOutcome outcome = MetaOutcome::kBlocked;  // stays until decided

  CameraFile() = default;
  CameraFile(const CameraFile&) = delete;
  CameraFile& operator=(const CameraFile&) = delete;
  ~CameraFile() {
    if (out >= 0) ::close(out);
  }
};

common::PassResult MetaIngester::Pass() {
  const sys::TimePoint now = clock_.Now();
  sys::TimePoint next_due = sys::TimePoint::max();
  std::set<std::string> failing_seen;
  std::vector<std::string> files = ListMetaFiles(batch_ * kChunkBatches, [&](const std::string& path) {
    auto it = retry_.find(path);
    if (it == retry_.end()) return false;
    failing_seen.insert(path);
    if (now >= it->second.due) return false;
    next_due = std::min(next_due, it->second.due);
    return true;  // waits for its retry, and takes no place in the chunk
  });
  // Forget files that left the directory some other way.
  std::erase_if(retry_, [&](const auto& kv) { return !failing_seen.count(kv.first); });
  if (files.empty()) {
    if (next_due == sys::TimePoint::max()) return common::PassResult::Good(kIdlePoll);
    auto until = std::chrono::duration_cast<std::chrono::milliseconds>(next_due - now);
    return common::PassResult::Good(std::clamp(until, std::chrono::milliseconds(1), kIdlePoll));
  }

  int64_t done = 0;  // files ingested in this pass
  // Other meta files are handled at once; camera files wait for their batch. A failure every
  // file would meet (kBlocked) ends the pass: the files after it would fail alike and log
  // alike, so the loop backs off instead.
  std::vector<std::unique_ptr<CameraFile>> cameras;
  for (const std::string& f : files) {
    Prepared p = Prepare(f);
    if (p.camera) {
      cameras.push_back(std::move(p.camera));
      continue;
    }
    if (p.outcome == MetaOutcome::kBlocked) return common::PassResult::Failed(done);
    NoteOutcome(f, p.outcome, &done);
  }
  std::vector<std::string> ids;
  for (const auto& c : cameras) ids.push_back(c->id);
  for (const std::vector<size_t>& picks : SplitBatches(ids, batch_)) {
    if (busy_ && yield_sleeper_) {
      for (auto waited = std::chrono::milliseconds(0); waited < kYieldMax && busy_(); waited += kYieldNap) {
        yield_sleeper_->Sleep(kYieldNap);
      }
    }
    std::vector<CameraFile*> batch;
    for (size_t i : picks) batch.push_back(cameras[i].get());
    std::vector<MetaOutcome> outcomes = CommitBatch(batch);
    bool blocked = false;
    for (size_t k = 0; k < batch.size(); ++k) {
      if (outcomes[k] == MetaOutcome::kBlocked) {
        blocked = true;
      } else {
        NoteOutcome(batch[k]->meta_path, outcomes[k], &done);
      }
    }
    if (blocked) return common::PassResult::Failed(done);
  }
  return common::PassResult::Good(std::chrono::milliseconds(0), done);
}

void MetaIngester::SetYield(std::function<bool()> busy, sys::Sleeper* sleeper) {
  busy_ = std::move(busy);
  yield_sleeper_ = sleeper;
}

void MetaIngester::NoteOutcome(const std::string& meta_path, MetaOutcome outcome, int64_t* done) {
  if (outcome == MetaOutcome::kDone) {
    retry_.erase(meta_path);
    ++*done;
    return;
  }
  Retry& r = retry_[meta_path];
  ++r.failures;
  auto wait = kFirstRetry;
  for (int i = 1; i < r.failures && wait < kMaxRetry; ++i) wait *= 2;
  r.due = clock_.Now() + std::min(wait, kMaxRetry);
}

MetaOutcome MetaIngester::HandleMetaFile(const std::string& meta_path) {
  Prepared p = Prepare(meta_path);
  if (!p.camera) return p.outcome;
  std::vector<CameraFile*> batch{p.camera.get()};
  return CommitBatch(batch)[0];
}

MetaOutcome MetaIngester::FinishMeta(const std::string& meta_path) {
  if (::unlink(meta_path.c_str()) != 0 && errno != ENOENT) {
    // Kept by accident rather than by rule: count it as a failure so it is retried with a pause.
    kelog::Log("删除meta文件失败:[{{err}}]", {"err", ErrnoText("remove", meta_path, errno)});
    return MetaOutcome::kKept;
  }
  return MetaOutcome::kDone;
}

MetaIngester::Prepared MetaIngester::Prepare(const std::string& meta_path) {
  Prepared p;
  std::exception_ptr err;
  kelog::Catch(&err, {}, [&] { p.camera = PrepareUnit(meta_path); });
  if (err) {
    p.outcome = Blocks(err) ? MetaOutcome::kBlocked : MetaOutcome::kKept;
  } else if (!p.camera) {
    p.outcome = FinishMeta(meta_path);
  }
  return p;
}

std::unique_ptr<MetaIngester::CameraFile> MetaIngester::PrepareUnit(const std::string& meta_path) {
  sys::UniqueFd fd(::open(meta_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      kelog::Dbg("{{bn}} 文件不存在", {"bn", meta_path});
      return nullptr;
    }
    // Unreadable now (permissions, I/O error): kept for another try. Read as empty, it would
    // pass for stale and be deleted, and its body would never be ingested.
    throw kelog::Error(ErrnoText("open", meta_path, errno));
  }
  std::string meta_text = common::ReadAll(fd.get(), meta_path);
  fmeta m = ParseMeta(meta_text);

  std::string body = BodyPath(meta_path, m);
  if (body.empty() || !common::Exists(body)) return nullptr;  // stale meta file: deleted

  if (m.DataType == "iot") {
    IngestSensorStream(meta_path, m, body);
    return nullptr;
  }
  const ResourceKind* kind = FindKind(m.DataType);
  if (kind == nullptr) {
    RemoveFile(body);
    return nullptr;
  }
  return PrepareCamera(meta_path, std::move(meta_text), std::move(m), *kind, std::move(body));
}

// Everything about a camera file that can be known before its batch: its identifier, target
// and columns, and whether it is a standard image that arrived after its HD image.
std::unique_ptr<MetaIngester::CameraFile> MetaIngester::PrepareCamera(const std::string& meta_path,
                                                                      std::string meta_text, fmeta m,
                                                                      const ResourceKind& kind, std::string body) {
  auto f = std::make_unique<CameraFile>();
  f->id = ResourceId(m.XHabitat, m.XOriginPath);
  f->parts = SplitHabitat(m.XHabitat);
  if (f->parts.size() < 3) throw kelog::Error("habitat " + m.XHabitat + " has fewer than three parts");
  f->now = clock_.NowSec();
  f->shoot_ts = CorrectShootTime(m.XShootTime, f->now);
  // A late or repeated standard image must not replace an HD image already fetched: neither
  // its row nor its file. This worker is the only writer of resource rows, so the answer
  // holds until its batch commits (CommitBatch looks after HD images of the same batch).
  if (kind.data_type == "thumbnail" && base::DB().QueryRow(kSelectWithLabel, {f->id, std::string(kHdLabel)})) {
    RemoveFile(body);
    kelog::Log("标清图 {{id}} 已有高清图, 不替换", {"id", f->id, "uuid", m.Uuid});
    return nullptr;
  }
  f->target = sys::JoinPath(dirs_.fserve_path.empty() ? "." : dirs_.fserve_path, f->id);
  f->meta_path = meta_path;
  f->meta_text = std::move(meta_text);
  f->m = std::move(m);
  f->kind = &kind;
  f->body = std::move(body);
  return f;
}

// Order of the steps, so that the process may die after any of them and a redo of the meta
// files stores each resource exactly once: (1) every body is copied to a temporary name and
// synced; (2) the copies are renamed into place and each target directory is synced once (a
// redo copies again over the same names); (3) the rows of all files (resource, closed
// request, open-API record) are written in one transaction (a redo writes the same rows and
// the same record ids again); (4) each body, then its meta file, is removed (a redo finds no
// body and drops the meta file as stale). A file that fails for a reason of its own (body
// unreadable, a row the database refuses) leaves the batch and is kept; the others go on. A
// failure every file would meet (the directory unusable, the database unreachable) ends the
// batch with every undecided file kept as it is and no temporary copy left.
std::vector<MetaOutcome> MetaIngester::CommitBatch(std::vector<CameraFile*>& batch) {
  auto outcomes = [&] {
    std::vector<MetaOutcome> out;
    for (const CameraFile* f : batch) out.push_back(f->outcome);
    return out;
  };
  auto drop_tmp = [](CameraFile& f) {
    if (f.out >= 0) ::close(f.out);
    f.out = -1;
    if (!f.tmp.empty()) ::unlink(f.tmp.c_str());
    f.tmp.clear();
  };
  // Ends the batch: undecided files stay as they are for a later pass.
  auto abort = [&] {
    for (CameraFile* f : batch) {
      drop_tmp(*f);
      if (f->live) f->outcome = MetaOutcome::kBlocked;
    }
    return outcomes();
  };
  // Runs one file's step as a unit of work. Its own failure (logged) takes it out of the
  // batch; false when the failure would stop every file, so the batch must end.
  auto step = [&](CameraFile& f, const std::function<void()>& fn) {
    std::exception_ptr err;
    kelog::Catch(&err, {}, fn);
    if (!err) return true;
    drop_tmp(f);
    f.live = false;
    f.outcome = Blocks(err) ? MetaOutcome::kBlocked : MetaOutcome::kKept;
    return f.outcome != MetaOutcome::kBlocked;
  };

  std::set<std::string> hd_ids;  // HD images met so far in this batch
  for (CameraFile* f : batch) {
    if (f->kind->data_type == "photo") hd_ids.insert(f->id);
    if (f->kind->data_type != "thumbnail" || !hd_ids.count(f->id)) continue;
    if (step(*f, [&] { RemoveFile(f->body); })) {
      kelog::Log("标清图 {{id}} 已有高清图, 不替换", {"id", f->id, "uuid", f->m.Uuid});
      f->live = false;
      f->outcome = FinishMeta(f->meta_path);
    }
  }

  for (CameraFile* f : batch) {
    if (!f->live) continue;
    bool go_on = step(*f, [&] {
      const std::string dir = sys::DirName(f->target);
      try {
        sys::MkdirAll(dir, 0777);
      } catch (const std::exception& e) {
        throw TargetError(e.what());
      }
      sys::UniqueFd in(::open(f->body.c_str(), O_RDONLY | O_CLOEXEC));
      if (in.get() < 0) throw kelog::Error(ErrnoText("open", f->body, errno));
      std::string tmp = dir + "/." + sys::BaseName(f->target) + "." + sys::RandomHex(4) + std::string(kPartSuffix);
      f->out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (f->out < 0) throw TargetError(ErrnoText("create", tmp, errno));
      f->tmp = std::move(tmp);
      CopyData(in.get(), f->out, f->body, f->tmp);
      // Starts the write-back now, so the disk works on this copy while the next is made;
      // the fsync below waits for it. Only a hint: its failure changes nothing.
      ::sync_file_range(f->out, 0, 0, SYNC_FILE_RANGE_WRITE);
    });
    if (!go_on) return abort();
  }
  std::vector<CameraFile*> copied;
  for (CameraFile* f : batch)
    if (f->live) copied.push_back(f);
  std::vector<int> sync_errno = SyncAll(copied);
  for (size_t i = 0; i < copied.size(); ++i) {
    CameraFile* f = copied[i];
    bool go_on = step(*f, [&] {
      if (sync_errno[i] != 0) throw TargetError(ErrnoText("sync", f->tmp, sync_errno[i]));
      const int rc = ::close(f->out);
      f->out = -1;
      if (rc != 0) throw TargetError(ErrnoText("close", f->tmp, errno));
    });
    if (!go_on) return abort();
  }
  std::set<std::string> dirs;
  for (CameraFile* f : batch) {
    if (!f->live) continue;
    bool go_on = step(*f, [&] {
      if (::rename(f->tmp.c_str(), f->target.c_str()) != 0) {
        int err = errno;
        // A directory in the target's place is this file's own trouble; the rest is the directory's.
        if (err == EISDIR || err == ENOTEMPTY || err == EEXIST) throw kelog::Error(ErrnoText("rename to", f->target, err));
        throw TargetError(ErrnoText("rename to", f->target, err));
      }
      f->tmp.clear();
      dirs.insert(sys::DirName(f->target));
    });
    if (!go_on) return abort();
  }
  std::exception_ptr err;
  kelog::Catch(&err, {}, [&] {
    for (const std::string& dir : dirs) {
      sys::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (d.get() < 0 || ::fsync(d.get()) != 0) throw TargetError(ErrnoText("sync", dir, errno));
    }
  });
  if (err) return abort();
  sys::CrashPoint("ingest_renamed");

  std::vector<CameraFile*> live;
  for (CameraFile* f : batch)
    if (f->live) live.push_back(f);
  if (live.empty()) return outcomes();
  sqlet::Pool& db = base::DB();
  // A failure of one file's rows is not logged here: the files are then written one by one,
  // which finds and logs the file at fault.
  kelog::Catch([&](std::exception_ptr e) -> std::exception_ptr {
        err = e;
        return e && Blocks(e) ? e : nullptr;
      },
      {}, [&] {
        sqlet::BeginRetry(db, [&](sqlet::Tx& tx) {
          WriteRows(tx, live);
        });
      });
  if (err && Blocks(err)) return abort();
  if (err) {
    kelog::Dbg("{{err}}", {"err", kelog::ErrorText(err)});
    for (CameraFile* f : live) {
      if (!step(*f, [&] { sqlet::BeginRetry(db, [&](sqlet::Tx& tx) { WriteRows(tx, {f}); }); })) return abort();
    }
  }
  sys::CrashPoint("ingest_committed");

  for (CameraFile* f : batch) {
    if (f->live && step(*f, [&] { RemoveFile(f->body); })) f->outcome = FinishMeta(f->meta_path);
  }
  return outcomes();
}

void MetaIngester::WriteRows(sqlet::Tx& tx, const std::vector<CameraFile*>& files) const {
  // Standard images first, one by one, each unless its row holds an HD image: a standard
  // image after the HD image of its id in the batch never gets here, and one before it must
  // be replaced by it. Then the HD images and the videos, each kind in one statement whose
  // rows go in name order (so of two rows of one id the later wins, as one by one).
  std::string photos, videos;
  sqlet::Args photo_args, video_args;
  std::map<std::pair<ondemand::SyncKind, std::string>, std::vector<std::string>> received;  // by habitat
  for (const CameraFile* f : files) {
    const fmeta& m = f->m;
    const ResourceKind& kind = *f->kind;
    if (kind.data_type == "thumbnail") {
      tx.Exec(kReplacePhotoUnlessHd, {f->id, m.XHabitat, m.Zorid, kind.file_type, kind.type_label, m.Uuid, m.XVideoID,
                                      f->parts[2], f->shoot_ts, f->now, f->id, std::string(kHdLabel)});
    } else if (kind.uuid_is_hd) {
      photos += photos.empty() ? "(?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?)";
      for (sqlet::Value v : {sqlet::Value(f->id), sqlet::Value(m.XHabitat), sqlet::Value(m.Zorid),
                             sqlet::Value(kind.file_type), sqlet::Value(kind.type_label), sqlet::Value(m.Uuid),
                             sqlet::Value(m.XVideoID), sqlet::Value(f->parts[2]), sqlet::Value(f->shoot_ts),
                             sqlet::Value(f->now)})
        photo_args.push_back(std::move(v));
    } else {
      videos += videos.empty() ? "(?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?)";
      for (sqlet::Value v : {sqlet::Value(f->id), sqlet::Value(m.XHabitat), sqlet::Value(m.Zorid),
                             sqlet::Value(kind.file_type), sqlet::Value(kind.type_label), sqlet::Value(m.Uuid),
                             sqlet::Value(f->parts[2]), sqlet::Value(f->shoot_ts), sqlet::Value(f->now)})
        video_args.push_back(std::move(v));
    }
    if (kind.data_type == "photo") received[{ondemand::SyncKind::kHd, m.XHabitat}].push_back(m.Uuid);
    if (kind.data_type == "video") received[{ondemand::SyncKind::kVideo, m.XHabitat}].push_back(m.Uuid);
  }
  if (!photos.empty()) tx.Exec(std::string(kReplacePhotoRows) + photos, photo_args);
  if (!videos.empty()) tx.Exec(std::string(kReplaceVideoRows) + videos, video_args);
  for (const auto& [key, meta_nos] : received) {
    ondemand::MarkRequestsReceived(tx, key.first, key.second, meta_nos, clock_.NowMs());
  }
  // Each photo's deployment and event, in the same transaction as its row: a crash leaves
  // both or neither, and a redo finds the photo placed.
  for (const CameraFile* f : files) {
    const fmeta& m = f->m;
    const ResourceKind& kind = *f->kind;
    if (kind.file_type != 10 || !biodiv::IsPhotoLabel(std::string(kind.type_label))) continue;
    int64_t zorid = 0;
    const auto [end, ec] = std::from_chars(m.Zorid.data(), m.Zorid.data() + m.Zorid.size(), zorid);
    if (ec == std::errc() && end == m.Zorid.data() + m.Zorid.size()) {
      biodiv::PlacePhoto(tx, dirs_.biodiv, {f->id, zorid, f->parts[2], f->shoot_ts});
    }
  }
  for (const CameraFile* f : files) {
    // Read when written, so a batch holds one record in memory at a time.
    if (std::optional<std::string> record = OpenApiRecord(f->m, *f->kind, f->parts[1], f->shoot_ts)) {
      // The id is derived from the meta file (name and content), not random: a redo after a
      // crash between this commit and the removal of the meta file queues nothing twice.
      std::string record_id = sys::UuidFromSeed("openapi_data\n" + sys::BaseName(f->meta_path) + "\n" + f->meta_text);
      openapi::QueueOpenapiData(tx, record_id, "ircam_data", *record, clock_.NowMs());
    }
  }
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

void startMetaFile(const IngestSettings& settings, std::function<bool()> busy) {
  auto* ingester = new MetaIngester(MetaDirs::From(settings), sys::RealClock(), settings.batch);  // never freed: its loop runs for ever
  ingester->SetYield(std::move(busy), &sys::RealSleeper());
  ingester->RemoveStaleTempFiles();
  auto loop = std::make_unique<common::WorkerLoop>(common::WorkerOptions{"startMetaFile", {}},
                                                   [ingester] {
                                                     // Below the request handlers (nice +5): a backlog
                                                     // takes what the consoles leave.
                                                     static thread_local const bool niced =
                                                         ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10) == 0;
                                                     (void)niced;
                                                     return ingester->Pass();
                                                   },
                                                   sys::RealClock(), sys::RealSleeper());
  common::StartWorker(common::group::kIngest, std::move(loop));
}

}  // namespace ingest

// The progress mark on disk at the instants a crash could hit a save. The test binary puts
// its own rename() and fsync() in front of the C library's (they forward to it), so it sees
// the files as they are when the new mark is renamed into place, and can make that rename
// fail as a crash or a full disk would cut the save short.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelog/error.h"
#include "openapi/progress.h"
#include "sys/crypto.h"

namespace {

namespace fs = std::filesystem;

struct Snapshot {
  std::optional<std::string> target;  // the mark file's content at the rename; nullopt: absent
  std::optional<std::string> source;  // the renamed file's content
  ino_t source_ino = 0;
};

// What the interposed calls saw while armed. Guarded by mu.
struct Watch {
  std::mutex mu;
  bool armed = false;
  bool fail_rename = false;
  std::vector<std::string> events;  // "fsync file <ino>", "fsync dir <ino>", "rename"
  std::optional<Snapshot> at_rename;
} watch;

std::optional<std::string> Content(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
  {
    std::lock_guard<std::mutex> l(watch.mu);
    if (watch.armed) {
      struct stat st {};
      Snapshot s{Content(to), Content(from), ::stat(from, &st) == 0 ? st.st_ino : 0};
      watch.at_rename = s;
      watch.events.push_back("rename");
      if (watch.fail_rename) {
        errno = EIO;
        return -1;
      }
    }
  }
  return real(from, to);
}

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
  {
    std::lock_guard<std::mutex> l(watch.mu);
    struct stat st {};
    if (watch.armed && ::fstat(fd, &st) == 0) {
      watch.events.push_back(std::string(S_ISDIR(st.st_mode) ? "fsync dir " : "fsync file ") +
                             std::to_string(st.st_ino));
    }
  }
  return real(fd);
}

namespace {

TEST(ProgressOnDisk, SaveNeverLeavesTheMarkMissingOrUnsynced) {
  struct Case {
    const char* name;
    bool fail_rename;
  };
  const Case cases[] = {{"save completes", false}, {"rename cut short", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fs::temp_directory_path() / ("progress_disk_" + sys::RandomHex(6));
    fs::create_directories(dir);
    const std::string path = (dir / "progress").string();
    std::ofstream(path, std::ios::binary) << "41";
    struct stat dst {};
    ASSERT_EQ(::stat(dir.c_str(), &dst), 0);
    {
      std::lock_guard<std::mutex> l(watch.mu);
      watch.events.clear();
      watch.at_rename.reset();
      watch.fail_rename = c.fail_rename;
      watch.armed = true;
    }
    bool raised = false;
    try {
      openapi::saveProgress(path, 42);
    } catch (const kelog::Error&) {
      raised = true;
    }
    std::vector<std::string> events;
    std::optional<Snapshot> snap;
    {
      std::lock_guard<std::mutex> l(watch.mu);
      watch.armed = false;
      events = watch.events;
      snap = watch.at_rename;
    }
    EXPECT_EQ(raised, c.fail_rename);
    ASSERT_TRUE(snap);
    // At the rename the old mark is still in place, and the new one is complete and on disk.
    EXPECT_EQ(snap->target, std::optional<std::string>("41"));
    EXPECT_EQ(snap->source, std::optional<std::string>("42"));
    const std::string file_sync = "fsync file " + std::to_string(snap->source_ino);
    const std::string dir_sync = "fsync dir " + std::to_string(dst.st_ino);
    std::vector<std::string> want = {file_sync, "rename"};
    if (!c.fail_rename) want.push_back(dir_sync);
    EXPECT_EQ(events, want);
    // What a restart reads: the old mark after a cut-short save, the new one after a good one.
    EXPECT_EQ(openapi::loadProgress(path), c.fail_rename ? 41 : 42);
    fs::remove_all(dir);
  }
}

}  // namespace

// The rotating file sink: routing by base name, rotation, compression and pruning.
#include "kelog/rotate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "kelog/bind.h"
#include "kelog/kelog_testing.h"
#include "sys/durable.h"
#include "sys/file.h"

namespace {

namespace fs = std::filesystem;
using kelog::KV;
using kelog::LogItem;
using kelog_testing::Flushed;
using kelog_testing::TempDir;

const sys::TimePoint kWhen{std::chrono::milliseconds(1714523400123LL)};  // 2024-05-01 08:30:00.123 +0800

// Every record carries the fixed time kWhen, so Flushed output is the same bytes on every run and
// can be compared exactly.
LogItem Item(const std::string& mesg, const KV& kv = {}) {
  kelog::Attrs a;
  kelog::BindPairs(kv, &a);
  return LogItem(kWhen, mesg, std::move(a));
}

std::string ReadGz(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  // Returns a marker string instead of failing, so a failed assertion shows which archive could
  // not be opened.
  if (f == nullptr) return "<cannot open " + path + ">";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

std::string ReadPlain(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names of the regular files under dir, relative to it, sorted.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  // The walk is recursive, so base names with sub-directories appear as paths such as "sub/dir/x".
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class RotateTest : public testing::Test {
 protected:
  // A handler on a fresh directory with the fake clock at 2024-05-01 08:30:00 +0800.
  std::shared_ptr<kelog::rotatedHandler> Make(int64_t split, int keep) {
    // The fake clock fixes the archive stamps, so tests can name the expected archive files
    // exactly.
    auto [h, err] = kelog::RotatedHandler(tmp_.path(), split, keep, &clock_);
    EXPECT_FALSE(err);
    return h;
  }
  std::string P(const std::string& rel) const { return tmp_.path() + "/" + rel; }

  TempDir tmp_;
  sys::FakeClock clock_;
};

// The split is 1 MiB, so no rotation happens and each case's file holds only plain records.
TEST_F(RotateTest, RoutesByBaseName) {
  auto h = Make(1 << 20, 10);
  struct Case {
    const char* name;
    KV kv;
    const char* file;
  } cases[] = {
      {"named", {"basename", "on_demand"}, "on_demand"},
      {"other service name", {"basename", "sensor_sever"}, "sensor_sever"},
      {"none", {}, "log"},
      {"blank", {"basename", "   "}, "log"},
      {"empty", {"basename", ""}, "log"},
      {"multi-line", {"basename", "a\nb"}, "log"},
      {"sub-directory", {"basename", "sub/dir/x"}, "sub/dir/x"},
      {"kept inside the directory", {"basename", "../../escape"}, "escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogItem item = Item(c.name, c.kv);
    h->Emit(item);
    // Each case writes one record to its own file, or appends to "log" for the fallback cases.
    std::string content = ReadPlain(P(c.file));
    // The record's message follows ": " and ends the line, so finding the case name checks that it
    // reached this file.
    EXPECT_NE(content.find(std::string(": ") + c.name + "\n"), std::string::npos) << content;
    // The routing attribute must not appear in the written record.
    EXPECT_EQ(content.find("basename"), std::string::npos);
  }
  // Every fallback case shares the single "log" file, so only five files exist.
  EXPECT_EQ(Files(tmp_.path()), (std::vector<std::string>{"escape", "log", "on_demand", "sensor_sever", "sub/dir/x"}));
  // The ".." case must stay inside the log directory and not create a file next to it.
  EXPECT_FALSE(fs::exists(fs::path(tmp_.path()).parent_path() / "escape"));
}

TEST_F(RotateTest, RotatesAfterTheWriteThatReachesSplit) {
  // Every message "record N" has one digit for N, so all these records flush to the same length.
  const size_t size = Flushed(Item("record 0")).size();  // every record below has this size
  struct Case {
    int64_t split;
    int records_in_archive;
  } cases[] = {{static_cast<int64_t>(2 * size), 2}, {static_cast<int64_t>(2 * size + 1), 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.split);
    TempDir dir;
    auto [h, err] = kelog::RotatedHandler(dir.path(), c.split, 10, &clock_);
    ASSERT_FALSE(err);
    std::string expect;
    for (int i = 0; i < c.records_in_archive; ++i) {
      LogItem item = Item("record " + std::to_string(i));
      expect += Flushed(item);
      // The live file exists from the first Emit onward until rotation.
      EXPECT_TRUE(fs::exists(dir.path() + "/log") || i == 0);
      h->Emit(item);
    }
    // The reaching record went into the rotated file; the live file is gone until the next record.
    EXPECT_FALSE(fs::exists(dir.path() + "/log"));
    LogItem next = Item("record 9");
    h->Emit(next);
    // Waits for the background gzip before listing files.
    h->WaitIdle();
    EXPECT_EQ(Files(dir.path()), (std::vector<std::string>{"log", "log.20240501_083000.gz"}));
    EXPECT_EQ(ReadGz(dir.path() + "/log.20240501_083000.gz"), expect);
    EXPECT_EQ(ReadPlain(dir.path() + "/log"), Flushed(Item("record 9")));
  }
}

TEST_F(RotateTest, KeepsAtMostKeepMinusOneArchives) {
  // A split of 1 byte makes every record reach split, so each Emit rotates.
  auto h = Make(1, 10);  // every record rotates
  for (int i = 0; i < 11; ++i) {
    LogItem item = Item("rotation " + std::to_string(i));
    h->Emit(item);
    // Each rotation lands in a new second, so every archive gets a plain stamp and no counter
    // suffix.
    clock_.Advance(std::chrono::seconds(1));
  }
  h->WaitIdle();
  std::vector<std::string> want;
  // Eleven archives were made. Pruning below keep leaves nine, so the two oldest, seconds 00 and
  // 01, are gone.
  for (int i = 2; i < 11; ++i) want.push_back("log.20240501_0830" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".gz");
  EXPECT_EQ(Files(tmp_.path()), want);
  EXPECT_EQ(ReadGz(P(want.front())), Flushed(Item("rotation 2")));
  EXPECT_EQ(ReadGz(P(want.back())), Flushed(Item("rotation 10")));
}

TEST_F(RotateTest, SameSecondRotationsGetOrderedNames) {
  auto h = Make(1, 10);
  // All three rotations fall in the same second, so the second and third get the _01 and _02
  // suffixes.
  for (int i = 0; i < 3; ++i) {
    LogItem item = Item("same second " + std::to_string(i));
    h->Emit(item);
  }
  clock_.Advance(std::chrono::seconds(1));
  LogItem later = Item("next second");
  h->Emit(later);
  h->WaitIdle();
  std::vector<std::string> want = {"log.20240501_083000.gz", "log.20240501_083000_01.gz", "log.20240501_083000_02.gz",
                                   "log.20240501_083001.gz"};
  // "_01" sorts after the plain stamp and before the next second's name, so name order matches
  // rotation order.
  EXPECT_EQ(Files(tmp_.path()), want);  // sorted by name = chronological
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadGz(P(want[i])), Flushed(Item("same second " + std::to_string(i))));
  EXPECT_EQ(ReadGz(P(want[3])), Flushed(Item("next second")));
}

TEST_F(RotateTest, SameSecondRotationsKeepTheNewest) {
  // With one archive allowed, each rotation must replace the older archive, never the newer.
  auto h = Make(1, 2);
  for (int i = 0; i < 3; ++i) {
    LogItem item = Item("same second " + std::to_string(i));
    h->Emit(item);
    // WaitIdle after each rotation makes every Compress see exactly two archives, so it deletes
    // the older.
    h->WaitIdle();
  }
  auto files = Files(tmp_.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadGz(P(files[0])), Flushed(Item("same second 2")));
}

TEST_F(RotateTest, ExistingArchiveIsNotOverwritten) {
  // The archive name for the first rotation is taken beforehand, so RotatedName must advance to
  // "_01".
  sys::WriteFileDurably(P("log.20240501_083000.gz"), "from an earlier run");
  auto h = Make(1, 10);
  LogItem item = Item("new");
  h->Emit(item);
  h->WaitIdle();
  EXPECT_EQ(ReadPlain(P("log.20240501_083000.gz")), "from an earlier run");
  EXPECT_EQ(ReadGz(P("log.20240501_083000_01.gz")), Flushed(Item("new")));
}

TEST_F(RotateTest, LeftOverRotatedFilesAreCompressedOnNextRotation) {
  // An uncompressed rotated file from before the handler existed shares the "on_demand." prefix.
  sys::WriteFileDurably(P("on_demand.20240501_082900"), "left over\n");
  auto h = Make(1, 10);
  LogItem item = Item("fresh", {"basename", "on_demand"});
  // Rotating on_demand makes Compress scan that prefix and gzip both files.
  h->Emit(item);
  h->WaitIdle();
  EXPECT_EQ(Files(tmp_.path()),
            (std::vector<std::string>{"on_demand.20240501_082900.gz", "on_demand.20240501_083000.gz"}));
  EXPECT_EQ(ReadGz(P("on_demand.20240501_082900.gz")), "left over\n");
}

TEST_F(RotateTest, OpenFailureDropsRecordAndRetriesLater) {
  // A regular file stands where the path "blocker/x" needs a directory, so MkdirAll fails.
  sys::WriteFileDurably(P("blocker"), "a file where a directory is needed");
  auto h = Make(1 << 20, 10);
  testing::internal::CaptureStderr();
  LogItem item = Item("dropped", {"basename", "blocker/x"});
  h->Emit(item);
  std::string err = testing::internal::GetCapturedStderr();
  // The error report goes to stderr, starting with the mkdir failure.
  EXPECT_EQ(err.rfind("ERROR: kelog: mkdir", 0), 0u) << err;
  // Other base names are unaffected, and the failed one works once the obstacle is gone.
  LogItem other = Item("fine");
  h->Emit(other);
  // The failed open was not cached, so removing the obstacle lets the next record create
  // blocker/x.
  fs::remove(P("blocker"));
  LogItem again = Item("retried", {"basename", "blocker/x"});
  h->Emit(again);
  EXPECT_EQ(ReadPlain(P("log")), Flushed(Item("fine")));
  EXPECT_EQ(ReadPlain(P("blocker/x")), Flushed(Item("retried")));
}

TEST_F(RotateTest, DefaultsAndAbsoluteDirectory) {
  struct Case {
    int64_t split;
    int keep;
    int64_t want_split;
    int want_keep;
  } cases[] = {{0, 0, 10485760, 10}, {-5, -1, 10485760, 10}, {1048576, 3, 1048576, 3}, {1, 1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.split);
    auto [h, err] = kelog::RotatedHandler(tmp_.path(), c.split, c.keep);
    ASSERT_FALSE(err);
    EXPECT_EQ(h->split(), c.want_split);
    EXPECT_EQ(h->keep(), c.want_keep);
  }
  // A relative directory is made absolute against the working directory and created.
  std::string cwd = fs::current_path().string();
  // The working directory is changed only around the call and restored immediately, because it is
  // process-wide.
  fs::current_path(tmp_.path());
  auto [h, err] = kelog::RotatedHandler("rel/logs", 0, 0);
  fs::current_path(cwd);
  ASSERT_FALSE(err);
  EXPECT_EQ(h->dir(), tmp_.path() + "/rel/logs");
  EXPECT_TRUE(fs::is_directory(tmp_.path() + "/rel/logs"));
}

TEST_F(RotateTest, UncreatableDirectoryGivesErrorAndSetupKeepsOldSink) {
  sys::WriteFileDurably(P("file"), "x");
  // "file" is a regular file, so creating "file/logs" under it fails.
  auto [h, err] = kelog::RotatedHandler(P("file/logs"), 0, 0);
  EXPECT_EQ(h, nullptr);
  ASSERT_TRUE(err);
  auto prev = kelog::InstalledHandler();
  auto keep = std::make_shared<kelog_testing::CaptureHandler>();
  kelog::Setup(keep);
  // Passing a null handler with its error must leave the previously installed sink in place.
  kelog::Setup(h, err);
  EXPECT_EQ(kelog::InstalledHandler(), keep);
  // Restores the sink installed before this test so later tests are unaffected.
  kelog::Setup(prev);
}

TEST_F(RotateTest, FilesAndArchivesUseMode0666UnderTheUmask) {
  mode_t old = umask(022);
  auto h = Make(1, 10);
  LogItem item = Item("x");
  h->Emit(item);
  h->WaitIdle();
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(P("log.20240501_083000.gz").c_str(), &st), 0);
  // 0666 under umask 022 gives 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(GzipFileTest, RoundTripAndFailureLeavesNoArchive) {
  TempDir tmp;
  std::string src = tmp.path() + "/src", dst = tmp.path() + "/src.gz";
  std::string data;
  // Builds well over 64 KiB of text, with a newline every 13th number, so GzipFile needs several
  // read and deflate rounds.
  for (int i = 0; i < 200000; ++i) data += std::to_string(i * 7919 % 1000003) + (i % 13 ? " " : "\n");
  sys::WriteFileDurably(src, data);
  kelog::GzipFile(src, dst);
  EXPECT_EQ(ReadGz(dst), data);
  // The source open fails before dst is created, so no archive file may exist afterwards.
  EXPECT_THROW(kelog::GzipFile(tmp.path() + "/missing", tmp.path() + "/missing.gz"), std::system_error);
  EXPECT_FALSE(fs::exists(tmp.path() + "/missing.gz"));
  // Here the source opens but the destination directory is missing, so creating dst fails.
  EXPECT_THROW(kelog::GzipFile(src, tmp.path() + "/no/such/dir.gz"), std::system_error);
}

TEST(RotateConcurrencyTest, RecordsFromManyThreadsStayWhole) {
  TempDir tmp;
  sys::FakeClock clock;  // one second for all rotations: exercises the counter suffix too
  // A 16 KiB split forces many rotations, and keep 1000 means none are pruned, so every record is
  // still on disk.
  auto [h, err] = kelog::RotatedHandler(tmp.path(), 16 * 1024, 1000, &clock);
  ASSERT_FALSE(err);
  auto prev = kelog::InstalledHandler();
  kelog::Setup(h);
  constexpr int kThreads = 4, kPer = 1500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < kPer; ++i)
        kelog::Log("t{{t}} r{{i}}", {"t", t, "i", i, "v", "line one\nline two", "basename", t % 2 ? "odd" : ""});
    });
  for (auto& t : ts) t.join();
  kelog::Setup(prev);
  h->WaitIdle();
  std::string all;
  size_t archives = 0;
  for (const auto& f : Files(tmp.path())) {
    archives += f.size() > 3 && f.substr(f.size() - 3) == ".gz";
    all += f.size() > 3 && f.substr(f.size() - 3) == ".gz" ? ReadGz(tmp.path() + "/" + f) : ReadPlain(tmp.path() + "/" + f);
  }
  // More than four archives shows rotation happened repeatedly under contention.
  EXPECT_GT(archives, 4u);
  // Every record is exactly its four lines, and each one appears once.
  std::istringstream in(all);
  std::string l1, l2, l3, l4;
  std::set<std::string> seen;
  while (std::getline(in, l1)) {
    ASSERT_TRUE(std::getline(in, l2) && std::getline(in, l3) && std::getline(in, l4));
    ASSERT_EQ(l1.substr(0, 2), "- ") << l1;
    EXPECT_EQ(l2, "  v: |");
    EXPECT_EQ(l3, "    line one");
    EXPECT_EQ(l4, "    line two");
    // The text after the first ": " must be unique across all files, so no record is lost,
    // duplicated or split between files.
    EXPECT_TRUE(seen.insert(l1.substr(l1.find(": ") + 2)).second) << l1;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPer));
}

}  // namespace

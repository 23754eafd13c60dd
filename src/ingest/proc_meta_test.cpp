// Ingestion paths that end before the database: stale and unknown meta files, rejected names,
// damaged sensor streams, the order of a pass, the retry pauses of failing files, and the
// clean-up of temporary copies at start.
#include "ingest/proc_meta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "base/store.h"
#include "ingest/ingest_test_util.h"
#include "kelog/kelog.h"
#include "kelog/kelog_testing.h"
#include "sqlet/sqlet.h"
#include "support/log_capture.h"

namespace {

using namespace ingest_testing;
using namespace std::chrono_literals;
constexpr auto kDone = ingest::MetaOutcome::kDone;
constexpr auto kKept = ingest::MetaOutcome::kKept;

// The pause a good pass asks for; a failed pass fails the test.
std::chrono::milliseconds Pause(common::PassResult r) {
  EXPECT_FALSE(r.failed);
  return r.pause;
}

class ProcMeta : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<kelog_testing::CaptureHandler>();
    kelog::Setup(capture_);
  }
  void TearDown() override { kelog::Setup(nullptr); }
  // Records whose message contains the text.
  int Logged(const std::string& text) { return static_cast<int>(support::WithMessage(*capture_, text).size()); }

  ScratchTree tree_;
  sys::FakeClock clock_;
  ingest::MetaIngester ingester_{tree_.Dirs(), clock_};
  std::shared_ptr<kelog_testing::CaptureHandler> capture_;
};

TEST_F(ProcMeta, OutcomesBeforeTheDatabase) {
  const std::string ok_origin = "/sd/100MEDIA/IMAG0001.JPG";
  struct Case {
    std::string label, meta;
    bool body;
    ingest::MetaOutcome want;
    bool meta_left, body_left;
    std::string want_log;  // fragment of the logged failure
  } cases[] = {
      {"no body", CameraMeta("photo", "A-B-C", ok_origin, "u"), false, kDone, false, false, ""},
      {"unknown data_type", CameraMeta("audio", "A-B-C", ok_origin, "u"), true, kDone, false, false, ""},
      {"empty data_type", CameraMeta("", "A-B-C", ok_origin, "u"), true, kDone, false, false, ""},
      {"short directory", CameraMeta("photo", "A-B-C", "/sd/99/IMAG0001.JPG", "u"), true, kKept, true, true,
       "shorter than three"},
      {"name without digits", CameraMeta("photo", "A-B-C", "/sd/100MEDIA/IMAG.JPG", "u"), true, kKept, true, true,
       "does not match"},
      {"two-part habitat", CameraMeta("photo", "A-B", ok_origin, "u"), true, kKept, true, true,
       "fewer than three parts"},
      {"habitat leaving the root", CameraMeta("photo", "../../x-B-C", ok_origin, "u"), true, kKept, true, true,
       "not a plain file name"},
      {"not JSON", "{\"data_type\":", true, kKept, true, true, "not JSON"},
      {"number member", R"({"data_type":"photo","zorid":42,"x_originPath":"a/100/I1.JPG"})", true, kKept, true,
       true, "\"zorid\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string meta = tree_.Torv("abc.meta"), body = tree_.Torv("abc.body");
    Put(meta, c.meta);
    if (c.body) Put(body, "bytes");
    int before = c.want_log.empty() ? 0 : Logged(c.want_log);
    EXPECT_EQ(ingester_.HandleMetaFile(meta), c.want);
    EXPECT_EQ(fs::exists(meta), c.meta_left);
    EXPECT_EQ(fs::exists(body), c.body_left);
    if (!c.want_log.empty()) {
      EXPECT_EQ(Logged(c.want_log), before + 1);
    }
    EXPECT_TRUE(tree_.List("dfs").empty());
    EXPECT_TRUE(tree_.List("tmp").empty());
    fs::remove(meta);
    fs::remove(body);
  }
  EXPECT_FALSE(fs::exists(tree_.Path("x-B-C-00001.JPG")));
  // A meta file that vanished before it was opened is simply done.
  EXPECT_EQ(ingester_.HandleMetaFile(tree_.Torv("gone.meta")), kDone);
}

// Streams that end before the database. A damaged stream can never be stored: its body goes
// at once (nothing of it is stored) and its meta file goes at the next try as stale. A body
// that does not unpack may still be incomplete on disk and is kept.
TEST_F(ProcMeta, SensorStreamsBeforeTheDatabase) {
  const std::string meta_json = R"({"data_type":"iot","zorid":"77","newwork":"nb","x_habitat":"H-1-2"})";
  const std::string marker = SensorRecord("dev/topic", "SaiTong");
  const std::string good = SensorRecord("soil/1", R"({"soilH":253})");
  struct Case {
    std::string label, body;
    ingest::MetaOutcome want;
    bool meta_left, body_left;
  } cases[] = {
      {"other marker", Gzip(SensorRecord("dev/topic", "Other") + good), kDone, false, false},
      {"marker only", Gzip(marker), kDone, false, false},
      {"not gzip", "plain bytes", kKept, true, true},
      {"shorter than a header", Gzip("0123456789"), kKept, true, false},
      {"marker beyond the end", Gzip(SensorRecord("t", "SaiTong").substr(0, 15)), kKept, true, false},
      {"last record beyond the end", Gzip(marker + good + good.substr(0, good.size() - 1)), kKept, true, false},
      {"record not a JSON object", Gzip(marker + good + SensorRecord("soil/1", "[1,2]")), kKept, true, false},
      {"record not JSON", Gzip(marker + good + SensorRecord("soil/1", "{soilH")), kKept, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string meta = tree_.Torv("20240501-s1.meta"), body = tree_.Torv("20240501-s1.body");
    Put(meta, meta_json);
    Put(body, c.body);
    EXPECT_EQ(ingester_.HandleMetaFile(meta), c.want);
    EXPECT_EQ(fs::exists(meta), c.meta_left);
    EXPECT_EQ(fs::exists(body), c.body_left);
    EXPECT_TRUE(tree_.List("tmp").empty());  // no temporary archive or unpacked file stays
    if (c.meta_left && !c.body_left) {
      // Next time round the meta file has lost its body and goes as stale.
      EXPECT_EQ(ingester_.HandleMetaFile(meta), kDone);
      EXPECT_FALSE(fs::exists(meta));
    }
    fs::remove(meta);
    fs::remove(body);
  }
}

// Text that compresses only a little (about 2:1), n bytes.
std::string Noise(size_t n) {
  std::string s;
  s.reserve(n);
  uint32_t x = 7;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  return s;
}

// A stream past its unpack limits would fill the disk at every retry: it goes to failed/ with
// its meta file, once, and is never tried again; the directory keeps to its budget.
TEST_F(ProcMeta, SensorStreamPastItsUnpackLimitsGoesToFailedOnce) {
  ingest::MetaDirs dirs = tree_.Dirs();
  dirs.unpack.max_bytes = 100000;
  ingest::MetaIngester ingester(dirs, clock_);
  const std::string meta_json = R"({"data_type":"iot","zorid":"77","newwork":"nb","x_habitat":"H-1-2"})";
  const std::string other = SensorRecord("dev/topic", "Other");
  struct Case {
    std::string label, unpacked;
    bool to_failed;
  } cases[] = {
      {"at the size limit", other + Noise(100000 - other.size()), false},
      {"one byte over the size limit", other + Noise(100001 - other.size()), true},
      {"far under the size limit at 1000:1", other + std::string(90000, '\0'), false},
  };
  int moved = 0;
  std::string first;  // the stamp of the pair moved first
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    clock_.Advance(1000ms);
    std::string meta = tree_.Torv("20240501-s1.meta"), body = tree_.Torv("20240501-s1.body");
    Put(meta, meta_json);
    Put(body, Gzip(c.unpacked));
    EXPECT_EQ(ingester.HandleMetaFile(meta), kDone);
    EXPECT_TRUE(tree_.List("torv").empty());
    EXPECT_TRUE(tree_.List("tmp").empty());
    if (c.to_failed) {
      ++moved;
      const std::string stamp = std::to_string(clock_.NowMs());
      first = stamp;
      const std::vector<std::string> want = {stamp + "-20240501-s1.body", stamp + "-20240501-s1.meta"};
      std::vector<std::string> got = tree_.List("failed");
      EXPECT_TRUE(std::includes(got.begin(), got.end(), want.begin(), want.end())) << got.size();
      std::ifstream in(tree_.Path("failed/" + want[1]));
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), meta_json);
    }
    EXPECT_EQ(Logged("moved to"), moved);
  }
  // A zip bomb: past 1 MiB of output at far more than 200:1, whatever the size limit. The
  // budget holds its pair; with the first pair's body (about 60 KB) as well it would not.
  const std::string bomb = Gzip(other + std::string(8u << 20, '\0'));
  ASSERT_LT(bomb.size(), 50000u);
  dirs.unpack.max_bytes = uint64_t{1} << 40;
  dirs.failed.max_bytes = bomb.size() + 1000;
  ingest::MetaIngester roomy(dirs, clock_);
  clock_.Advance(1000ms);
  Put(tree_.Torv("bomb.meta"), meta_json);
  Put(tree_.Torv("bomb.body"), bomb);
  EXPECT_EQ(roomy.HandleMetaFile(tree_.Torv("bomb.meta")), kDone);
  EXPECT_EQ(Logged("200 times its compressed size"), 1);
  EXPECT_TRUE(tree_.List("torv").empty());
  EXPECT_TRUE(tree_.List("tmp").empty());
  // The oldest entry, the first pair's body, made room; nothing more went.
  const std::string stamp = std::to_string(clock_.NowMs());
  EXPECT_EQ(tree_.List("failed"),
            (std::vector<std::string>{first + "-20240501-s1.meta", stamp + "-bomb.body", stamp + "-bomb.meta"}));
  EXPECT_EQ(Logged("removed, the directory holds more than " + std::to_string(bomb.size() + 1000) + " bytes"), 1);
}

// Batches keep name order, hold at most the batch size, and never part the files of one
// resource (a standard image, then its HD image), even when other files lie between them.
TEST(SplitBatches, BoundedInNameOrderAndOneResourceNeverParted) {
  using Batches = std::vector<std::vector<size_t>>;
  struct Case {
    std::string label;
    std::vector<std::string> ids;
    size_t batch;
    Batches want;
  } cases[] = {
      {"none", {}, 3, {}},
      {"exact fit", {"a", "b", "c", "d", "e", "f"}, 3, {{0, 1, 2}, {3, 4, 5}}},
      {"remainder", {"a", "b", "c", "d"}, 3, {{0, 1, 2}, {3}}},
      {"one at a time", {"a", "b", "a"}, 1, {{0, 2}, {1}}},
      {"size 0 counts as 1", {"a", "b"}, 0, {{0}, {1}}},
      {"pair across the cut stays together", {"a", "b", "c", "c", "d"}, 3, {{0, 1}, {2, 3, 4}}},
      {"later file of an id joins its batch", {"a", "b", "c", "d", "a"}, 3, {{0, 1, 4}, {2, 3}}},
      {"group larger than the batch", {"x", "a", "a", "a", "b"}, 2, {{0}, {1, 2, 3}, {4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Batches got = ingest::SplitBatches(c.ids, c.batch);
    EXPECT_EQ(got, c.want);
    // Whatever the case: every file exactly once, and each id in exactly one batch.
    std::vector<int> seen(c.ids.size(), 0);
    std::map<std::string, size_t> batch_of;
    for (size_t b = 0; b < got.size(); ++b) {
      EXPECT_TRUE(std::is_sorted(got[b].begin(), got[b].end()));
      for (size_t i : got[b]) {
        ++seen.at(i);
        auto [it, fresh] = batch_of.try_emplace(c.ids[i], b);
        EXPECT_EQ(it->second, b) << c.ids[i];
      }
    }
    EXPECT_EQ(seen, std::vector<int>(c.ids.size(), 1));
  }
}

TEST_F(ProcMeta, ListsMetaFilesInByteOrder) {
  for (const char* name : {"b.meta", "B.meta", ".h.meta", "a.meta", "a.body", "x.meta.body", "meta"}) {
    Put(tree_.Torv(name), "{}");
  }
  std::vector<std::string> want;
  for (const char* name : {".h.meta", "B.meta", "a.meta", "b.meta"}) want.push_back(tree_.Torv(name));
  EXPECT_EQ(ingester_.ListMetaFiles(), want);
  // A chunk is the first names, whatever the order the directory lists them in; skipped
  // names take no place in it.
  EXPECT_EQ(ingester_.ListMetaFiles(2), (std::vector<std::string>{want[0], want[1]}));
  EXPECT_EQ(ingester_.ListMetaFiles(2, [&](const std::string& p) { return p == want[0]; }),
            (std::vector<std::string>{want[1], want[2]}));
  EXPECT_TRUE(ingester_.ListMetaFiles(0).empty());
}

// A failing meta file is retried after 10 s, 20 s, 40 s ... at most 10 min, while other files
// go on at once.
TEST_F(ProcMeta, FailingFileWaitsWithGrowingPause) {
  const std::string bad = CameraMeta("photo", "A-B-C", "/sd/99/IMAG0001.JPG", "u");
  const std::string unknown = CameraMeta("audio", "A-B-C", "/sd/100MEDIA/IMAG0001.JPG", "u");
  auto drop = [&](const std::string& stem, const std::string& json) {
    Put(tree_.Torv(stem + ".meta"), json);
    Put(tree_.Torv(stem + ".body"), "x");
  };
  auto failures = [&] { return Logged("shorter than three"); };
  drop("a", unknown);
  drop("b", bad);
  drop("c", unknown);

  EXPECT_EQ(Pause(ingester_.Pass()), 0ms);
  EXPECT_EQ(failures(), 1);
  EXPECT_EQ(tree_.List("torv"), (std::vector<std::string>{"b.body", "b.meta"}));

  const std::chrono::milliseconds pauses[] = {10s, 20s, 40s, 80s, 160s, 320s, 600s, 600s};
  for (size_t i = 0; i < std::size(pauses); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Pause(ingester_.Pass()), std::min<std::chrono::milliseconds>(pauses[i], 10s));
    EXPECT_EQ(failures(), static_cast<int>(i + 1));
    clock_.Advance(pauses[i] - 1ms);
    EXPECT_EQ(Pause(ingester_.Pass()), 1ms);  // due in a millisecond: not yet tried
    EXPECT_EQ(failures(), static_cast<int>(i + 1));
    // A new file does not wait for the failing one.
    drop("n" + std::to_string(i), unknown);
    EXPECT_EQ(Pause(ingester_.Pass()), 0ms);
    EXPECT_FALSE(fs::exists(tree_.Torv("n" + std::to_string(i) + ".meta")));
    EXPECT_EQ(failures(), static_cast<int>(i + 1));
    clock_.Advance(1ms);
    EXPECT_EQ(Pause(ingester_.Pass()), 0ms);  // due: tried again, fails again
    EXPECT_EQ(failures(), static_cast<int>(i + 2));
  }
  // Once it can be handled it goes at its next turn, and the directory is empty.
  Put(tree_.Torv("b.meta"), unknown);
  clock_.Advance(600s);
  EXPECT_EQ(Pause(ingester_.Pass()), 0ms);
  EXPECT_TRUE(tree_.List("torv").empty());
  EXPECT_EQ(Pause(ingester_.Pass()), ingest::kIdlePoll);
}

TEST_F(ProcMeta, LoopSleepsOnlyWhenNothingWasHandled) {
  sys::FakeSleeper sleeper(&clock_);
  ingest::MetaFileLoop(ingester_, clock_, sleeper)->Run(3);
  EXPECT_EQ(sleeper.Calls(), (std::vector<std::chrono::milliseconds>{10s, 10s, 10s}));  // empty directory

  Put(tree_.Torv("b.meta"), CameraMeta("photo", "A-B-C", "/sd/99/IMAG0001.JPG", "u"));
  Put(tree_.Torv("b.body"), "x");
  sys::FakeSleeper sleeper2(&clock_);
  ingest::MetaFileLoop(ingester_, clock_, sleeper2)->RunWhile([&] { return Logged("shorter than three") < 5; });
  // Five tries, with 10 + 20 + 40 + 80 s of sleep in between, taken in naps of at most 10 s:
  // never a pass straight after a failed one without a pause.
  std::chrono::milliseconds slept{0};
  for (auto d : sleeper2.Calls()) {
    EXPECT_LE(d, 10s);
    slept += d;
  }
  EXPECT_EQ(slept, 150s);
  EXPECT_EQ(sleeper2.Calls().size(), 15u);
}

// With the database unreachable every file would fail alike: the pass stops at the first,
// logs one failure, keeps every file, and the loop backs off 1 s, 2 s, 4 s ... 60 s.
TEST_F(ProcMeta, UnreachableDatabaseStopsThePassAndBacksOff) {
  sqlet::DSN dead;
  dead.host = "127.0.0.1";
  dead.port = 1;  // nothing listens there: every connection is refused
  dead.user = "root";
  std::unique_ptr<sqlet::Pool> pool = dead.Connect();
  base::SetDB(pool.get());
  for (const char* stem : {"a", "b", "c"}) {
    Put(tree_.Torv(std::string(stem) + ".meta"), CameraMeta("photo", "A-B-C", "/sd/100MEDIA/IMAG0001.JPG", stem));
    Put(tree_.Torv(std::string(stem) + ".body"), "x");
  }
  sys::FakeSleeper sleeper(&clock_);
  auto loop = ingest::MetaFileLoop(ingester_, clock_, sleeper);
  loop->Run(8);
  base::SetDB(nullptr);
  EXPECT_EQ(sleeper.Calls(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  EXPECT_EQ(Logged("Can't connect"), 8);  // one per pass, not one per file
  EXPECT_EQ(loop->Stats().failure_streak.load(), 8);
  EXPECT_EQ(tree_.List("torv"),
            (std::vector<std::string>{"a.body", "a.meta", "b.body", "b.meta", "c.body", "c.meta"}));
}

// At start, temporary copies an interrupted run left in the file-server directory go; other
// files, ours or not, stay.
TEST_F(ProcMeta, RemovesStaleTemporaryCopiesAtStart) {
  struct Case {
    std::string name;
    bool stays;
  } cases[] = {
      {".A-B-C-00001.JPG.0123abcd.part", false},
      {".A-B-C-00002.MP4.ffffffff.part", false},
      {"A-B-C-00001.JPG", true},
      {".A-B-C-00003.JPG.0123ABCD.part", true},  // not our hex
      {".A-B-C-00003.JPG.0123abc.part", true},   // seven digits
      {"A-B-C-00003.JPG.0123abcd.part", true},   // no leading dot
      {".A-B-C-00003.JPG.0123abcd.partial", true},
      {".hidden", true},
  };
  for (const auto& c : cases) Put(tree_.Path("dfs/" + c.name), "x");
  fs::create_directories(tree_.Path("dfs/sub"));
  Put(tree_.Path("dfs/sub/.A-B-C-00004.JPG.0123abcd.part"), "x");  // only the top level is ours
  ingester_.RemoveStaleTempFiles();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(tree_.Path("dfs/" + c.name)), c.stays);
  }
  EXPECT_TRUE(fs::exists(tree_.Path("dfs/sub/.A-B-C-00004.JPG.0123abcd.part")));
}

}  // namespace

// Ingestion paths that end before the database: stale and unknown meta files, rejected names,
// sensor streams, the order of a pass and the retry pauses of failing files.
#include "ingest/proc_meta.h"

#include <gtest/gtest.h>

#include <memory>

#include "ingest/ingest_test_util.h"
#include "kelog/kelog.h"
#include "kelog/kelog_testing.h"
#include "service/sensor_stream.h"

namespace {

using namespace ingest_testing;
using namespace std::chrono_literals;

class ProcMeta : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<kelog_testing::CaptureHandler>();
    kelog::Setup(capture_);
  }
  void TearDown() override {
    kelog::Setup(nullptr);
    service::SetSensorStreamDecoder(nullptr);
  }
  // Records whose message contains the text.
  int Logged(const std::string& text) {
    int n = 0;
    for (const auto& item : capture_->Items()) n += item.Mesg.find(text) != std::string::npos;
    return n;
  }

  ScratchTree tree_;
  sys::FakeClock clock_;
  service::MetaIngester ingester_{tree_.Dirs(), clock_};
  std::shared_ptr<kelog_testing::CaptureHandler> capture_;
};

TEST_F(ProcMeta, OutcomesBeforeTheDatabase) {
  const std::string ok_origin = "/sd/100MEDIA/IMAG0001.JPG";
  struct Case {
    std::string label, meta;
    bool body;
    bool want_ok, meta_left, body_left;
    std::string want_log;  // fragment of the logged failure
  } cases[] = {
      {"no body", CameraMeta("photo", "A-B-C", ok_origin, "u"), false, true, false, false, ""},
      {"unknown data_type", CameraMeta("audio", "A-B-C", ok_origin, "u"), true, true, false, false, ""},
      {"empty data_type", CameraMeta("", "A-B-C", ok_origin, "u"), true, true, false, false, ""},
      {"short directory", CameraMeta("photo", "A-B-C", "/sd/99/IMAG0001.JPG", "u"), true, false, true, true,
       "shorter than three"},
      {"name without digits", CameraMeta("photo", "A-B-C", "/sd/100MEDIA/IMAG.JPG", "u"), true, false, true, true,
       "does not match"},
      {"two-part habitat", CameraMeta("photo", "A-B", ok_origin, "u"), true, false, true, true,
       "fewer than three parts"},
      {"habitat leaving the root", CameraMeta("photo", "../../x-B-C", ok_origin, "u"), true, false, true, true,
       "not a plain file name"},
      {"not JSON", "{\"data_type\":", true, false, true, true, "not JSON"},
      {"number member", R"({"data_type":"photo","zorid":42,"x_originPath":"a/100/I1.JPG"})", true, false, true,
       true, "\"zorid\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string meta = tree_.Torv("abc.meta"), body = tree_.Torv("abc.body");
    Put(meta, c.meta);
    if (c.body) Put(body, "bytes");
    int before = c.want_log.empty() ? 0 : Logged(c.want_log);
    EXPECT_EQ(ingester_.HandleMetaFile(meta), c.want_ok);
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
  EXPECT_TRUE(ingester_.HandleMetaFile(tree_.Torv("gone.meta")));
}

TEST_F(ProcMeta, SensorStreams) {
  std::string got_records, got_category;
  sqlet::Record got_device;
  int calls = 0;
  service::SetSensorStreamDecoder([&](const std::string& r, const sqlet::Record& d, const std::string& c) {
    ++calls;
    got_records = r, got_device = d, got_category = c;
  });
  const std::string meta_json = R"({"data_type":"iot","zorid":"77","newwork":"nb","x_habitat":"H-1-2"})";
  const std::string rest = SensorRecord("soil/1", std::string("\x01\x02\x00\xff", 4)) + "tail";
  struct Case {
    std::string label, body;
    int want_calls;
    bool want_ok, meta_left, body_left;
  } cases[] = {
      {"SaiTong stream", Gzip(SensorRecord("dev/topic", "SaiTong") + rest), 1, true, false, false},
      {"other marker", Gzip(SensorRecord("dev/topic", "Other") + rest), 0, true, false, false},
      {"marker only", Gzip(SensorRecord("", "SaiTong")), 1, true, false, false},
      {"not gzip", "plain bytes", 0, false, true, true},
      {"shorter than a header", Gzip("0123456789"), 0, false, true, false},
      {"message beyond the end", Gzip(SensorRecord("t", "SaiTong").substr(0, 15)), 0, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    calls = 0;
    std::string meta = tree_.Torv("20240501-s1.meta"), body = tree_.Torv("20240501-s1.body");
    Put(meta, meta_json);
    Put(body, c.body);
    EXPECT_EQ(ingester_.HandleMetaFile(meta), c.want_ok);
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(fs::exists(meta), c.meta_left);
    EXPECT_EQ(fs::exists(body), c.body_left);
    EXPECT_TRUE(tree_.List("tmp").empty());  // no temporary archive or unpacked file stays
    if (c.meta_left && !c.body_left) {
      // Next time round the meta file has lost its body and goes as stale.
      EXPECT_TRUE(ingester_.HandleMetaFile(meta));
      EXPECT_FALSE(fs::exists(meta));
    }
    fs::remove(meta);
    fs::remove(body);
  }
  // The last decoded stream: the bytes after the marker record and the device columns.
  EXPECT_EQ(got_records, "");
  EXPECT_EQ(got_category, "SaiTong");
  Put(tree_.Torv("s2.meta"), meta_json);
  Put(tree_.Torv("s2.body"), Gzip(SensorRecord("dev/topic", "SaiTong") + rest));
  clock_.Set(sys::TimePoint(1714600000s));
  ASSERT_TRUE(ingester_.HandleMetaFile(tree_.Torv("s2.meta")));
  EXPECT_EQ(got_records, rest);
  EXPECT_EQ(got_device, (sqlet::Record{{"biotope", "H-1-2"},
                                       {"zorid", "77"},
                                       {"network", "nb"},
                                       {"status", 1},
                                       {"created", int64_t{1714600000}}}));
}

TEST_F(ProcMeta, ListsMetaFilesInByteOrder) {
  for (const char* name : {"b.meta", "B.meta", ".h.meta", "a.meta", "a.body", "x.meta.body", "meta"}) {
    Put(tree_.Torv(name), "{}");
  }
  std::vector<std::string> want;
  for (const char* name : {".h.meta", "B.meta", "a.meta", "b.meta"}) want.push_back(tree_.Torv(name));
  EXPECT_EQ(ingester_.ListMetaFiles(), want);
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

  EXPECT_EQ(ingester_.Pass(), 0ms);
  EXPECT_EQ(failures(), 1);
  EXPECT_EQ(tree_.List("torv"), (std::vector<std::string>{"b.body", "b.meta"}));

  const std::chrono::milliseconds pauses[] = {10s, 20s, 40s, 80s, 160s, 320s, 600s, 600s};
  for (size_t i = 0; i < std::size(pauses); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ingester_.Pass(), std::min<std::chrono::milliseconds>(pauses[i], 10s));
    EXPECT_EQ(failures(), static_cast<int>(i + 1));
    clock_.Advance(pauses[i] - 1ms);
    EXPECT_EQ(ingester_.Pass(), 1ms);  // due in a millisecond: not yet tried
    EXPECT_EQ(failures(), static_cast<int>(i + 1));
    // A new file does not wait for the failing one.
    drop("n" + std::to_string(i), unknown);
    EXPECT_EQ(ingester_.Pass(), 0ms);
    EXPECT_FALSE(fs::exists(tree_.Torv("n" + std::to_string(i) + ".meta")));
    EXPECT_EQ(failures(), static_cast<int>(i + 1));
    clock_.Advance(1ms);
    EXPECT_EQ(ingester_.Pass(), 0ms);  // due: tried again, fails again
    EXPECT_EQ(failures(), static_cast<int>(i + 2));
  }
  // Once it can be handled it goes at its next turn, and the directory is empty.
  Put(tree_.Torv("b.meta"), unknown);
  clock_.Advance(600s);
  EXPECT_EQ(ingester_.Pass(), 0ms);
  EXPECT_TRUE(tree_.List("torv").empty());
  EXPECT_EQ(ingester_.Pass(), service::kIdlePoll);
}

TEST_F(ProcMeta, LoopSleepsOnlyWhenNothingWasHandled) {
  sys::FakeSleeper sleeper(&clock_);
  int passes = 0;
  service::MetaFileLoop(ingester_, sleeper, [&] { return passes++ < 3; });
  EXPECT_EQ(sleeper.Calls(), (std::vector<std::chrono::milliseconds>{10s, 10s, 10s}));  // empty directory

  Put(tree_.Torv("b.meta"), CameraMeta("photo", "A-B-C", "/sd/99/IMAG0001.JPG", "u"));
  Put(tree_.Torv("b.body"), "x");
  sys::FakeSleeper sleeper2(&clock_);
  passes = 0;
  service::MetaFileLoop(ingester_, sleeper2, [&] { return Logged("shorter than three") < 5; });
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

}  // namespace

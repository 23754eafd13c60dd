// Camera resources end to end inside the process: resource rows, files for the file server,
// closed on-demand requests and open-API records, against a scratch database.
#include "ingest/proc_meta.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/media.h"
#include "ingest/ingest_test_util.h"
#include "kelog/kelog.h"
#include "kelog/kelog_testing.h"
#include "support/log_capture.h"
#include "support/svcdb.h"
#include "support/text_shapes.h"

namespace {

using namespace ingest_testing;
using namespace std::chrono_literals;

constexpr int64_t kNow = 1714700000;  // 2024-05-03 09:33:20 +08:00
const std::string kHabitat = "A1-B2-20240501";

class ProcMetaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<kelog_testing::CaptureHandler>();
    kelog::Setup(capture_);
  }
  void TearDown() override { kelog::Setup(nullptr); }

  // Drops meta file and body as the upstream does and handles the meta file.
  bool Ingest(const std::string& stem, const std::string& meta_json, const std::string& body) {
    Put(tree_.Torv(stem + ".meta"), meta_json);
    Put(tree_.Torv(stem + ".body"), body);
    return ingester_.HandleMetaFile(tree_.Torv(stem + ".meta")) == ingest::MetaOutcome::kDone;
  }
  std::optional<sqlet::Record> Row(const std::string& id) {
    return db_.Pool().QueryRow(
        "SELECT id,zorid,biotope,file_type,r_type_label,shoot_ts,status,hd_meta_no,video_meta_no,place_date,created "
        "FROM resource WHERE id=?",
        {id});
  }
  int64_t Count(const std::string& table) {
    return db_.Pool().QueryRow("SELECT COUNT(*) AS n FROM " + table)->Int("n");
  }
  int Logged(const std::string& text) { return static_cast<int>(support::WithMessage(*capture_, text).size()); }

  svcdb::ServiceDb db_{"ingest_meta"};
  ScratchTree tree_;
  sys::FakeClock clock_{sys::TimePoint(std::chrono::seconds(kNow))};
  ingest::MetaIngester ingester_{tree_.Dirs(), clock_};
  std::shared_ptr<kelog_testing::CaptureHandler> capture_;
};

TEST_F(ProcMetaDb, RecordsEachKind) {
  struct Case {
    std::string data_type, origin, uuid, video_id, shoot;
    std::string id, file_type, label, hd_meta_no, video_meta_no, shoot_ts;
  } cases[] = {
      {"photo", "/sd/100MEDIA/IMAG0001.JPG", "p1", "v1", "1714600000",  //
       kHabitat + "-00001.JPG", "10", "高清图", "p1", "v1", "1714600000"},
      {"thumbnail", "/sd/101MEDIA/IMAG0002.JPG", "t2", "v2", "768000000",  //
       kHabitat + "-10002.JPG", "10", "标清图", "t2", "v2", "1714656000"},
      {"video", "/sd/DCIM/IMAG0003.MP4", "v3", "ignored", "1714600000",  //
       kHabitat + "-00003.MP4", "11", "小视频", "", "v3", "1714600000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_type);
    std::string body = "body of " + c.data_type;
    ASSERT_TRUE(Ingest("m-" + c.data_type, CameraMeta(c.data_type, kHabitat, c.origin, c.uuid, c.shoot, "4242", c.video_id),
                       body));
    auto row = Row(c.id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->Str("zorid"), "4242");
    EXPECT_EQ(row->Str("biotope"), kHabitat);
    EXPECT_EQ(row->Str("file_type"), c.file_type);
    EXPECT_EQ(row->Str("r_type_label"), c.label);
    EXPECT_EQ(row->Str("hd_meta_no"), c.hd_meta_no);
    EXPECT_EQ(row->Str("video_meta_no"), c.video_meta_no);
    EXPECT_EQ(row->Str("place_date"), "20240501");
    EXPECT_EQ(row->Str("shoot_ts"), c.shoot_ts);
    EXPECT_EQ(row->Int("created"), kNow);
    EXPECT_EQ(row->Int("status"), 0);
    EXPECT_EQ(Slurp(tree_.Path("dfs/" + c.id)), body);
  }
  EXPECT_TRUE(tree_.List("torv").empty());  // bodies and meta files consumed
  EXPECT_EQ(tree_.List("dfs").size(), 3u);  // no temporary copies left beside the files
  EXPECT_EQ(Count("openapi_data"), 0);      // no cache copy: nothing queued
}

TEST_F(ProcMetaDb, PhotoReplacesThumbnailAndClosesRequests) {
  const std::string id = kHabitat + "-00001.JPG";
  auto& db = db_.Pool();
  db.Exec("INSERT INTO sync_resource (id,biotope,hd_meta_no,video_meta_no,zorid,hd_state,video_state) VALUES "
          "(?,?,'p1','v1',42,2,2), ('other.JPG','Z-B2-20240501','p1','v1',42,2,2)",
          {id, kHabitat});
  ASSERT_TRUE(Ingest("a", CameraMeta("thumbnail", kHabitat, "/sd/100MEDIA/IMAG0001.JPG", "t1", "1714600000", "42", "v1"),
                     "standard"));
  auto state = [&](const std::string& rid) {
    return db.QueryRow("SELECT hd_state,video_state,hd_ts,video_ts FROM sync_resource WHERE id=?", {rid}).value();
  };
  EXPECT_EQ(state(id).Int("hd_state"), 2);  // a thumbnail closes nothing

  clock_.Advance(5s);
  ASSERT_TRUE(Ingest("b", CameraMeta("photo", kHabitat, "/sd/100MEDIA/IMAG0001.JPG", "p1", "1714600000", "42", "v1"),
                     "high definition"));
  auto row = Row(id).value();
  EXPECT_EQ(row.Str("r_type_label"), "高清图");
  EXPECT_EQ(row.Str("hd_meta_no"), "p1");
  EXPECT_EQ(Slurp(tree_.Path("dfs/" + id)), "high definition");
  EXPECT_EQ(Count("resource"), 1);
  EXPECT_EQ(state(id).Int("hd_state"), 3);
  EXPECT_EQ(state(id).Int("hd_ts"), (kNow + 5) * 1000);
  EXPECT_EQ(state(id).Int("video_state"), 2);
  EXPECT_EQ(state("other.JPG").Int("hd_state"), 2);  // same meta number, other habitat

  clock_.Advance(5s);
  ASSERT_TRUE(Ingest("c", CameraMeta("video", kHabitat, "/sd/100MEDIA/IMAG0001.MP4", "v1"), "moving"));
  EXPECT_EQ(state(id).Int("video_state"), 3);
  EXPECT_EQ(state(id).Int("video_ts"), (kNow + 10) * 1000);
  EXPECT_EQ(state("other.JPG").Int("video_state"), 2);
}

TEST_F(ProcMetaDb, ThumbnailNeverDowngradesHdImage) {
  const std::string id = kHabitat + "-00001.JPG";
  ASSERT_TRUE(Ingest("a", CameraMeta("photo", kHabitat, "/sd/100MEDIA/IMAG0001.JPG", "p1"), "high definition"));
  Put(tree_.Path("cache/" + base::HashPath("IMAG0001.JPG")), "cached");
  ASSERT_TRUE(Ingest("b", CameraMeta("thumbnail", kHabitat, "/sd/100MEDIA/IMAG0001.JPG", "t9"), "standard"));
  auto row = Row(id).value();
  EXPECT_EQ(row.Str("r_type_label"), "高清图");
  EXPECT_EQ(row.Str("hd_meta_no"), "p1");
  EXPECT_EQ(Slurp(tree_.Path("dfs/" + id)), "high definition");
  EXPECT_TRUE(tree_.List("torv").empty());  // the late thumbnail is consumed all the same
  EXPECT_EQ(Count("openapi_data"), 0);
  // A newer HD image still replaces the old one.
  ASSERT_TRUE(Ingest("c", CameraMeta("photo", kHabitat, "/sd/100MEDIA/IMAG0001.JPG", "p2"), "newer"));
  EXPECT_EQ(Row(id)->Str("hd_meta_no"), "p2");
  EXPECT_EQ(Slurp(tree_.Path("dfs/" + id)), "newer");
}

// The standard and the HD image of one resource in one batch, in either name order: the HD
// image's row and file win, and both meta files are consumed.
TEST_F(ProcMetaDb, StandardAndHdImageInOneBatch) {
  const std::string id = kHabitat + "-00001.JPG";
  const std::string origin = "/sd/100MEDIA/IMAG0001.JPG";
  for (bool thumbnail_first : {true, false}) {
    SCOPED_TRACE(thumbnail_first ? "standard image first" : "HD image first");
    db_.Pool().Exec("DELETE FROM resource");
    Put(tree_.Torv(thumbnail_first ? "a.meta" : "b.meta"), CameraMeta("thumbnail", kHabitat, origin, "t1"));
    Put(tree_.Torv(thumbnail_first ? "a.body" : "b.body"), "standard");
    Put(tree_.Torv(thumbnail_first ? "b.meta" : "a.meta"), CameraMeta("photo", kHabitat, origin, "p1"));
    Put(tree_.Torv(thumbnail_first ? "b.body" : "a.body"), "high definition");
    EXPECT_FALSE(ingester_.Pass().failed);
    auto row = Row(id).value();
    EXPECT_EQ(row.Str("r_type_label"), "高清图");
    EXPECT_EQ(row.Str("hd_meta_no"), "p1");
    EXPECT_EQ(Slurp(tree_.Path("dfs/" + id)), "high definition");
    EXPECT_EQ(tree_.List("dfs"), (std::vector<std::string>{id}));
    EXPECT_TRUE(tree_.List("torv").empty());
  }
}

// While requests are being handled, each batch first waits in short naps, at most kYieldMax,
// then goes on all the same; with the handlers idle it never waits.
TEST_F(ProcMetaDb, YieldsToBusyHandlersBeforeEachBatch) {
  ingest::MetaIngester ingester(tree_.Dirs(), clock_, 2);
  sys::FakeSleeper sleeper(&clock_);
  bool busy = true;
  ingester.SetYield([&] { return busy; }, &sleeper);
  auto drop = [&](int from, int to) {
    for (int i = from; i <= to; ++i) {
      const std::string n = std::to_string(i);
      Put(tree_.Torv("m" + n + ".meta"), CameraMeta("photo", kHabitat, "/sd/100MEDIA/IMAG000" + n + ".JPG", "p" + n));
      Put(tree_.Torv("m" + n + ".body"), "bytes " + n);
    }
  };
  drop(1, 4);  // two batches
  EXPECT_EQ(ingester.Pass().items, 4);
  const size_t naps = ingest::kYieldMax / ingest::kYieldNap;
  EXPECT_EQ(sleeper.Calls(), std::vector<std::chrono::milliseconds>(2 * naps, ingest::kYieldNap));
  EXPECT_EQ(Count("resource"), 4);

  busy = false;
  drop(5, 8);
  EXPECT_EQ(ingester.Pass().items, 4);
  EXPECT_EQ(sleeper.Calls().size(), 2 * naps);
  EXPECT_EQ(Count("resource"), 8);
}

TEST_F(ProcMetaDb, QueuesOpenApiRecordFromTheCacheCopy) {
  // The cache copy is found by the camera file's own name; its bytes travel in base64.
  const std::string content("\x00\xff<jpeg>&", 9);
  Put(tree_.Path("cache/" + base::HashPath("IMAG0007.JPG")), content);
  const std::string origin = "/sd/100<&>/IMAG0007.JPG";
  ASSERT_TRUE(Ingest("a", CameraMeta("photo", kHabitat, origin, "p7", "768000000"), "body"));
  ASSERT_EQ(Count("openapi_data"), 1);
  auto rec = db_.Pool().QueryRow("SELECT id,type,status,counts,props,created FROM openapi_data").value();
  EXPECT_TRUE(text_shapes::IsUuidV4(rec.Str("id"))) << rec.Str("id");
  EXPECT_EQ(rec.Str("type"), "ircam_data");
  EXPECT_EQ(rec.Int("status"), 1);
  EXPECT_EQ(rec.Int("counts"), 0);
  EXPECT_EQ(rec.Int("created"), kNow * 1000);
  EXPECT_EQ(rec.Str("props"),
            R"({"camera_code":"B2","event_create_time":"2024-05-02 21:20:00",)"
            R"("file_name":"/sd/100\u003c\u0026\u003e/IMAG0007.JPG","file_type":"HD-imgage","File":"AP88anBlZz4m"})");

  // Each kind carries its own kind name.
  clock_.Advance(1s);
  Put(tree_.Path("cache/" + base::HashPath("IMAG0008.MP4")), "");
  ASSERT_TRUE(Ingest("b", CameraMeta("video", kHabitat, "/sd/100MEDIA/IMAG0008.MP4", "v8", "1714600000"), "body"));
  clock_.Advance(1s);
  Put(tree_.Path("cache/" + base::HashPath("IMAG0009.JPG")), "x");
  ASSERT_TRUE(Ingest("c", CameraMeta("thumbnail", kHabitat, "/sd/100MEDIA/IMAG0009.JPG", "t9", "1714600000"), "body"));
  std::vector<std::string> props;
  sqlet::Rows rows = db_.Pool().Query("SELECT props FROM openapi_data ORDER BY created");
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    props.push_back(r.Str("props"));
    return true;
  });
  ASSERT_EQ(props.size(), 3u);
  EXPECT_EQ(props[1],
            R"({"camera_code":"B2","event_create_time":"2024-05-02 05:46:40","file_name":"/sd/100MEDIA/IMAG0008.MP4",)"
            R"("file_type":"video","File":""})");
  EXPECT_EQ(props[2],
            R"({"camera_code":"B2","event_create_time":"2024-05-02 05:46:40","file_name":"/sd/100MEDIA/IMAG0009.JPG",)"
            R"("file_type":"imgage","File":"eA=="})");
}

// A copy that fails for this file alone (a directory holds its name) keeps meta file and
// body for another try and writes no row: the resource is not "received" without its file.
TEST_F(ProcMetaDb, FailedCopyKeepsInputsAndWritesNoRow) {
  const std::string id = kHabitat + "-00001.JPG";
  fs::create_directories(tree_.Path("dfs/" + id + "/occupied"));  // rename cannot replace it
  Put(tree_.Torv("a.meta"), CameraMeta("photo", kHabitat, "/sd/100MEDIA/IMAG0001.JPG", "p1"));
  Put(tree_.Torv("a.body"), "body");
  EXPECT_EQ(ingester_.HandleMetaFile(tree_.Torv("a.meta")), ingest::MetaOutcome::kKept);
  EXPECT_EQ(tree_.List("torv"), (std::vector<std::string>{"a.body", "a.meta"}));
  EXPECT_FALSE(Row(id).has_value());
  EXPECT_EQ(Logged("rename to"), 1);
  EXPECT_EQ(tree_.List("dfs"), (std::vector<std::string>{id}));  // no temporary copy left
  // Once the name is free the file goes in at its next try.
  fs::remove_all(tree_.Path("dfs/" + id));
  EXPECT_TRUE(ingester_.HandleMetaFile(tree_.Torv("a.meta")) == ingest::MetaOutcome::kDone);
  EXPECT_EQ(Slurp(tree_.Path("dfs/" + id)), "body");
  EXPECT_TRUE(Row(id).has_value());
}

// A transaction that fails rolls back whole: the file is in place, but no row names it yet,
// and both inputs stay until the next try stores it.
TEST_F(ProcMetaDb, FailedTransactionLeavesNoRow) {
  Put(tree_.Path("cache/" + base::HashPath("IMAG0001.JPG")), "cached");
  db_.Pool().Exec("DROP TABLE openapi_data");
  ASSERT_FALSE(Ingest("a", CameraMeta("photo", kHabitat, "/sd/100MEDIA/IMAG0001.JPG", "p1"), "body"));
  EXPECT_EQ(tree_.List("torv"), (std::vector<std::string>{"a.body", "a.meta"}));
  EXPECT_EQ(Slurp(tree_.Path("dfs/" + kHabitat + "-00001.JPG")), "body");
  EXPECT_EQ(Count("resource"), 0);
}

// A record stream: one sensor row from the meta file's columns (readings replaced whole by
// each record, unmatched keys dropped), one history row per record with an id of UUID shape.
TEST_F(ProcMetaDb, StoresRecordStreams) {
  const std::string meta_json = R"({"data_type":"iot","zorid":"77","newwork":"nb","x_habitat":"H-1-2"})";
  std::string data = SensorRecord("dev/topic", "SaiTong") + SensorRecord("soil/1", R"({"soilH":253,"x":1})") +
                     SensorRecord("soil/1", R"({"soilT":"215"})");
  ASSERT_TRUE(Ingest("s", meta_json, Gzip(data)));
  EXPECT_TRUE(tree_.List("torv").empty());
  auto sensor = db_.Pool().QueryRow("SELECT zorid,biotope,network,status,created,category,type,props FROM sensor");
  ASSERT_TRUE(sensor.has_value());
  EXPECT_EQ(*sensor, (sqlet::Record{{"zorid", "77"},
                                    {"biotope", "H-1-2"},
                                    {"network", "nb"},
                                    {"status", "1"},
                                    {"created", std::to_string(kNow)},
                                    {"category", "SaiTong"},
                                    {"type", "soil-sensor"},
                                    {"props", R"({"土壤温度":"21.5"})"}}));
  std::vector<std::string> ids, props;
  sqlet::Rows rows = db_.Pool().Query("SELECT id,props FROM sensor_log ORDER BY props");
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    ids.push_back(r.Str("id"));
    props.push_back(r.Str("props"));
    return true;
  });
  EXPECT_EQ(props, (std::vector<std::string>{R"({"土壤温度":"21.5"})", R"({"土壤湿度":"25.3"})"}));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  for (const auto& id : ids) EXPECT_TRUE(text_shapes::IsUuidV4(id)) << id;
}

}  // namespace

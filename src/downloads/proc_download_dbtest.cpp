// The packaging worker against a scratch database and scratch directories, on a fake clock:
// row selection and order, camera and sensor packages read back with real readers, resumed and
// failing rows, expiry.
#include "downloads/proc_download.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fstream>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>

#include "base/media.h"
#include "common/worker.h"
#include "downloads/download_test_util.h"
#include "sqlet/sqlet.h"
#include "support/svcdb.h"
#include "sys/crypto.h"
#include "sys/file.h"
#include "sys/time.h"

namespace downloads {
namespace {

using namespace std::chrono_literals;
using download_testing::Entry;
using download_testing::EntryNames;
using download_testing::Put;
using support::TempDir;
namespace fs = std::filesystem;

sys::TimePoint Local(const char* text) { return *sys::ParseLocalDateTime(text); }
const sys::TimePoint kNow = Local("2024-05-01 08:30:00");

class PackerDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new svcdb::ServiceDb("downloads_pack"); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    for (const char* t : {"download_log", "resource", "ext_resource", "sensor", "sensor_log", "device"}) {
      Db().Exec(std::string("DELETE FROM ") + t);
    }
    settings_.download_path = dir_ / "download";
    settings_.media_path = dir_ / "media";
    settings_.dst_path = dir_ / "dst";
    fs::create_directories(settings_.media_path);
    fs::create_directories(settings_.dst_path);
  }

  sqlet::Pool& Db() { return db_->Pool(); }

  void Request(const std::string& id, int64_t type, int64_t zorid, const std::string& imei, const char* created,
               int64_t status = 0, const std::string& tmp_dir = "") {
    Db().Exec("INSERT INTO download_log(id,zorid,imei,filename,tmp_dir,type,status,created)VALUES(?,?,?,'',?,?,?,?)",
              {id, zorid, imei, tmp_dir, type, status, created});
  }
  void Device(int64_t zorid) { Db().Exec("INSERT INTO device(zorid,props)VALUES(?,'{\"type\":\"camera\"}')", {zorid}); }
  // A resource row and, unless with_file is false, its file at the hash path below dst;
  // returns the file's MD5.
  std::string Resource(const std::string& id, int64_t zorid, bool with_file = true) {
    Db().Exec("INSERT INTO resource(id,zorid,file_type)VALUES(?,?,10)", {id, zorid});
    return with_file ? File(id) : "";
  }
  // A resource of camera zorid whose hash path holds a directory: copying it fails, a fault
  // of that row alone.
  void BrokenResource(const std::string& id, int64_t zorid) {
    Db().Exec("INSERT INTO resource(id,zorid,file_type)VALUES(?,?,10)", {id, zorid});
    fs::create_directories(sys::JoinPath(settings_.dst_path, base::HashPath(id)));
  }
  std::string Partner(const std::string& id, const std::string& imei) {
    Db().Exec("INSERT INTO ext_resource(id,imei,file_type)VALUES(?,?,10)", {id, imei});
    return File(id);
  }
  std::string File(const std::string& id) {
    std::string data = "jpeg of " + id + std::string(1000 + id.size() * 37, static_cast<char>(id.size()));
    Put(sys::JoinPath(settings_.dst_path, base::HashPath(id)), data);
    return sys::Md5Hex(data);
  }
  void Sensor(int64_t zorid, const std::string& type) {
    Db().Exec("INSERT INTO sensor(zorid,type,created)VALUES(?,?,1)", {zorid, type});
  }
  void Reading(int64_t zorid, const char* created, const sqlet::Value& props) {
    Db().Exec("INSERT INTO sensor_log(id,zorid,props,created)VALUES(?,?,?,?)", {sys::UuidV4(), zorid, props, created});
  }
  sqlet::Record Row(const std::string& id) {
    auto r = Db().QueryRow("SELECT * FROM download_log WHERE id=?", {id});
    EXPECT_TRUE(r) << id;
    return r.value_or(sqlet::Record{});
  }
  int64_t Status(const std::string& id) { return Row(id).Int("status"); }
  PackOutcome Pass() { return DownloadPass(settings_, clock_, sleeper_, state_); }
  std::vector<Entry> Package(const std::string& id) {
    std::string name = Row(id).Str("filename");
    EXPECT_FALSE(name.empty()) << id;
    return download_testing::ReadPackage(Script(), sys::JoinPath(settings_.media_path, name));
  }
  static std::string Script() { return std::string(DOWNLOADS_SOURCE_DIR) + "/package_dump.py"; }
  std::vector<std::string> MediaFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(settings_.media_path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static svcdb::ServiceDb* db_;
  TempDir dir_{"downloads_pack"};
  DownloadsSettings settings_;
  sys::FakeClock clock_{kNow};
  sys::FakeSleeper sleeper_{&clock_};
  PackerState state_;
};

svcdb::ServiceDb* PackerDb::db_ = nullptr;

TEST_F(PackerDb, IdlePackerLooksAgainThirtySecondsLater) {
  Request("done", 1, 7, "", "2024-05-01 08:00:00", ToInt(DownloadState::kPacked));
  Request("gone", 1, 7, "", "2024-05-01 08:00:00", ToInt(DownloadState::kExpired));
  Request("failed", 1, 7, "", "2024-05-01 08:00:00", ToInt(DownloadState::kFailed));
  int passes = 0;
  DownloadLoop(settings_, clock_, sleeper_, [&] { return passes++ < 2; });
  EXPECT_EQ(sleeper_.Calls(), (std::vector<std::chrono::milliseconds>{20s, 10s, 20s, 10s}));
  EXPECT_TRUE(MediaFiles().empty());
  EXPECT_EQ(Status("done"), ToInt(DownloadState::kPacked));
  EXPECT_EQ(Status("gone"), ToInt(DownloadState::kExpired));
  EXPECT_EQ(Status("failed"), ToInt(DownloadState::kFailed));
}

TEST_F(PackerDb, OneRowPerPassOldestFirst) {
  Device(7);
  std::string md5 = Resource("a.jpg", 7);
  Request("second", 1, 7, "", "2024-05-01 08:00:01");  // inserted first, requested later
  Request("first", 1, 7, "", "2024-05-01 08:00:00.500");

  EXPECT_EQ(Pass(), PackOutcome::kPacked);
  sqlet::Record first = Row("first");
  EXPECT_EQ(first.Int("status"), ToInt(DownloadState::kPacked));
  EXPECT_EQ(first.Str("filename"), "红外相机-20240501083000.zip");
  EXPECT_EQ(first.Str("tmp_dir"), std::to_string(clock_.NowMs()));
  EXPECT_EQ(Status("second"), ToInt(DownloadState::kQueued));  // waits for the next pass
  EXPECT_FALSE(fs::exists(settings_.download_path + "/icam/" + first.Str("tmp_dir")));

  clock_.Advance(10s);
  EXPECT_EQ(Pass(), PackOutcome::kPacked);
  EXPECT_EQ(Row("second").Str("filename"), "红外相机-20240501083010.zip");
  EXPECT_EQ(Pass(), PackOutcome::kIdle);
  EXPECT_EQ(MediaFiles(), (std::vector<std::string>{"红外相机-20240501083000.zip", "红外相机-20240501083010.zip"}));
  for (const char* id : {"first", "second"}) {
    SCOPED_TRACE(id);
    auto entries = Package(id);
    ASSERT_EQ(EntryNames(entries), std::vector<std::string>{"a.jpg"});
    EXPECT_EQ(entries[0].md5, md5);
    EXPECT_TRUE(entries[0].deflated);
  }
}

TEST_F(PackerDb, CameraPackagesHoldTheChosenResources) {
  Device(7);
  Device(8);  // a camera without resources
  std::map<std::string, std::string> md5;
  md5["r7a.jpg"] = Resource("r7a.jpg", 7);
  md5["r7b.mp4"] = Resource("r7b.mp4", 7);
  Resource("r7gone.jpg", 7, false);  // file already deleted: passed over
  md5["r9.jpg"] = Resource("r9.jpg", 9);  // camera 9 is not in the device table
  md5["e1.jpg"] = Partner("e1.jpg", "IM1");
  md5["e2.jpg"] = Partner("e2.jpg", "IM1");
  md5["e3.jpg"] = Partner("e3.jpg", "IM2");
  struct Case {
    const char* name;
    int64_t zorid;
    const char* imei;
    std::vector<std::string> want;
  } cases[] = {
      {"one camera", 7, "", {"r7a.jpg", "r7b.mp4"}},
      {"camera without resources: empty archive", 8, "", {}},
      {"every camera (platform resources only)", 0, "", {"r7a.jpg", "r7b.mp4", "r9.jpg"}},
      {"partner camera by imei", 0, "IM1", {"e1.jpg", "e2.jpg"}},
      {"zorid the device table does not hold: partner resources of imei", 9, "IM2", {"e3.jpg"}},
      {"same, without imei", 9, "", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "req" + std::to_string(++n);
    Request(id, 1, c.zorid, c.imei, "2024-05-01 08:00:00");
    clock_.Advance(1s);
    ASSERT_EQ(Pass(), PackOutcome::kPacked);
    EXPECT_EQ(Status(id), ToInt(DownloadState::kPacked));
    auto entries = Package(id);
    EXPECT_EQ(EntryNames(entries), c.want);
    for (const auto& e : entries) EXPECT_EQ(e.md5, md5[e.name]) << e.name;
  }
  // The sources stay where they are; only the copies were packed and removed.
  EXPECT_TRUE(fs::exists(sys::JoinPath(settings_.dst_path, base::HashPath("r7a.jpg"))));
  EXPECT_TRUE(fs::is_empty(settings_.download_path + "/icam"));
}

TEST_F(PackerDb, ResourceIdsStayInsideTheirDirectories) {
  Device(7);
  Resource("ok.jpg", 7);
  // An id with directories would name a file outside the storage and a copy outside the work
  // directory; such a row is passed over like a missing file.
  const std::string evil = "../../../escape.jpg";
  Db().Exec("INSERT INTO resource(id,zorid,file_type)VALUES(?,7,10)", {evil});
  Put(sys::JoinPath(settings_.dst_path, base::HashPath(evil)), "outside the hash tree");
  ASSERT_TRUE(fs::exists(settings_.dst_path + "/escape.jpg"));
  Request("r", 1, 7, "", "2024-05-01 08:00:00");
  ASSERT_EQ(Pass(), PackOutcome::kPacked);
  EXPECT_EQ(EntryNames(Package("r")), std::vector<std::string>{"ok.jpg"});
  EXPECT_FALSE(fs::exists(dir_ / "escape.jpg"));
  EXPECT_FALSE(fs::exists(settings_.download_path + "/escape.jpg"));
}

TEST_F(PackerDb, InterruptedRowResumesInItsWorkDirectory) {
  Device(7);
  Resource("a.jpg", 7);
  const std::string work = settings_.download_path + "/icam/1714000000000";
  Put(work + "/.7.xlsx.tmp-0a1b2c", "half-written");  // left by a killed pass
  Put(work + "/a.jpg", "partial copy");
  Request("resumed", 1, 7, "", "2024-05-01 08:00:00", ToInt(DownloadState::kPacking), "1714000000000");
  ASSERT_EQ(Pass(), PackOutcome::kPacked);
  sqlet::Record row = Row("resumed");
  EXPECT_EQ(row.Str("tmp_dir"), "1714000000000");
  auto entries = Package("resumed");
  ASSERT_EQ(EntryNames(entries), std::vector<std::string>{"a.jpg"});
  EXPECT_NE(entries[0].size, 12);  // the fresh copy, not the partial one
  EXPECT_FALSE(fs::exists(work));

  // A tmp_dir that is not the packer's own number is never used as a path: the row gets a new one.
  Request("edited", 1, 7, "", "2024-05-01 08:00:01", ToInt(DownloadState::kPacking), "../../outside");
  clock_.Advance(10s);
  ASSERT_EQ(Pass(), PackOutcome::kPacked);
  EXPECT_EQ(Row("edited").Str("tmp_dir"), std::to_string(clock_.NowMs()));
  EXPECT_FALSE(fs::exists(dir_ / "outside"));
}

TEST_F(PackerDb, GivenUpRowNoLongerHoldsBackTheQueue) {
  Device(7);
  Device(8);
  BrokenResource("bad.jpg", 7);
  Resource("a.jpg", 8);
  Request("bad", 1, 7, "", "2024-05-01 08:00:00");
  Request("next", 1, 8, "", "2024-05-01 08:00:01");

  std::vector<int64_t> seen;  // status of "bad" after each pass
  std::string tmp_dir;
  int passes = 0;
  DownloadLoop(settings_, clock_, sleeper_, [&] {
    if (passes > 0) {
      seen.push_back(Status("bad"));
      if (tmp_dir.empty()) tmp_dir = Row("bad").Str("tmp_dir");
      EXPECT_EQ(Row("bad").Str("tmp_dir"), tmp_dir);  // taken again with the same work directory
      EXPECT_EQ(Status("next"), ToInt(DownloadState::kQueued));
    }
    return passes++ < kPackAttempts;
  });
  EXPECT_EQ(seen, (std::vector<int64_t>{ToInt(DownloadState::kPacking), ToInt(DownloadState::kPacking), ToInt(DownloadState::kFailed)}));
  EXPECT_FALSE(fs::exists(settings_.download_path + "/icam/" + tmp_dir));
  // Each failed pass backs off further.
  EXPECT_EQ(sleeper_.Calls(), (std::vector<std::chrono::milliseconds>{10s, 20s, 40s}));
  EXPECT_TRUE(MediaFiles().empty());

  passes = 0;
  DownloadLoop(settings_, clock_, sleeper_, [&] { return passes++ < 1; });
  EXPECT_EQ(Status("next"), ToInt(DownloadState::kPacked));
  EXPECT_EQ(Status("bad"), ToInt(DownloadState::kFailed));
}

TEST_F(PackerDb, FailuresCountPerRow) {
  Device(7);
  BrokenResource("bad.jpg", 7);
  Request("a", 1, 7, "", "2024-05-01 08:00:00");
  // Two failed passes on "a" ...
  for (int i = 0; i < kPackAttempts - 1; ++i) {
    EXPECT_THROW(Pass(), std::exception);
    EXPECT_FALSE(NoteFailedPass(settings_, state_));
  }
  // ... then a pass that fails before it takes any row does not count against it ...
  state_.taken = false;
  EXPECT_FALSE(NoteFailedPass(settings_, state_));
  // ... nor does a failure on another row: an older request arrived meanwhile.
  Request("older", 1, 7, "", "2024-05-01 07:00:00");
  EXPECT_THROW(Pass(), std::exception);
  EXPECT_FALSE(NoteFailedPass(settings_, state_));
  EXPECT_EQ(Status("older"), ToInt(DownloadState::kPacking));
  EXPECT_EQ(Status("a"), ToInt(DownloadState::kPacking));
  EXPECT_THROW(Pass(), std::exception);
  EXPECT_FALSE(NoteFailedPass(settings_, state_));
  EXPECT_THROW(Pass(), std::exception);
  EXPECT_TRUE(NoteFailedPass(settings_, state_));
  EXPECT_EQ(Status("older"), ToInt(DownloadState::kFailed));
  EXPECT_EQ(Status("a"), ToInt(DownloadState::kPacking));
}

TEST_F(PackerDb, FaultsOfTheMachineAreRetriedWithoutGivingUpTheRow) {
  // Each fault lasts longer than the row's allowance of failed passes; the row must stay
  // queued, the packer back off, and the package come out whole once the fault is mended.
  struct Case {
    const char* name;
    std::function<void()> harm, mend;
  };
  const std::string media = settings_.media_path, dst = settings_.dst_path, hidden = dir_ / "hidden";
  const Case cases[] = {
      {"resource storage missing", [&] { fs::rename(dst, hidden); }, [&] { fs::rename(hidden, dst); }},
      {"media directory missing", [&] { fs::rename(media, hidden); }, [&] { fs::rename(hidden, media); }},
      {"media path not a directory",
       [&] {
         fs::rename(media, hidden);
         Put(media, "");
       },
       [&] {
         fs::remove(media);
         fs::rename(hidden, media);
       }},
      {"database statement fails", [&] { Db().Exec("RENAME TABLE resource TO resource_away"); },
       [&] { Db().Exec("RENAME TABLE resource_away TO resource"); }},
  };
  Device(7);
  const std::string md5 = Resource("a.jpg", 7);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "r" + std::to_string(++n);
    Request(id, 1, 7, "", "2024-05-01 08:00:00");
    sys::FakeSleeper sleeper(&clock_);
    c.harm();
    int passes = 0;
    DownloadLoop(settings_, clock_, sleeper, [&] { return passes++ < kPackAttempts + 2; });
    EXPECT_NE(Status(id), ToInt(DownloadState::kFailed));
    EXPECT_NE(Status(id), ToInt(DownloadState::kPacked));
    EXPECT_EQ(sleeper.Calls(), (std::vector<std::chrono::milliseconds>{10s, 20s, 40s, 60s, 60s}));
    c.mend();
    passes = 0;
    DownloadLoop(settings_, clock_, sleeper, [&] { return passes++ < 1; });
    ASSERT_EQ(Status(id), ToInt(DownloadState::kPacked));
    auto entries = Package(id);
    ASSERT_EQ(EntryNames(entries), std::vector<std::string>{"a.jpg"});
    EXPECT_EQ(entries[0].md5, md5);
    clock_.Advance(10s);
  }
}

TEST_F(PackerDb, NoArchiveIsLeftThatNoRowNames) {
  // What a crash at any point of a pass, or an older version's failed pass, leaves in the media
  // directory, and what the first pass after a start makes of it.
  struct Case {
    const char* file;
    const char* row_status;  // the row naming the archive (without ".part"), or nullptr
    bool kept;               // the file stays under its own name
    const char* renamed_to;  // the temporary put in place under this name
  };
  const Case cases[] = {
      {"红外相机-20240430080000.zip", nullptr, false, nullptr},    // packed, then killed before the row
      {"红外相机-20240430080001.zip", "2", true, nullptr},          // a packed row's archive
      {"环境传感器-20240430080002.zip", "3", true, nullptr},        // expired, delete failed
      {"红外相机-20240430080003.zip.part", "2", false, "红外相机-20240430080003.zip"},  // killed before rename
      {"红外相机-20240430080004.zip.part", nullptr, false, nullptr},  // killed before the row was updated
      {"环境传感器-20240430080006.zip.part.Ab12Cd", nullptr, false, nullptr},  // the ZIP writer's own
      {"红外相机-20240430080007.zip.part", "2", false, nullptr},    // archive already in place
      {"notes.txt", nullptr, true, nullptr},
      {"红外相机-2024.zip", nullptr, true, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    Put(sys::JoinPath(settings_.media_path, c.file), std::string("archive ") + c.file);
    if (!c.row_status) continue;
    std::string name = c.file;
    if (name.size() > 5 && name.substr(name.size() - 5) == ".part") name.resize(name.size() - 5);
    Db().Exec("INSERT INTO download_log(id,zorid,imei,filename,tmp_dir,type,status,created)VALUES(?,0,'',?,'',1,?,?)",
              {"row" + std::to_string(++n), name, std::stoi(c.row_status), "2024-04-30 08:00:00"});
  }
  Put(sys::JoinPath(settings_.media_path, "红外相机-20240430080007.zip"), "in place");
  ASSERT_EQ(Pass(), PackOutcome::kIdle);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(fs::exists(sys::JoinPath(settings_.media_path, c.file)), c.kept);
    if (c.renamed_to) {
      EXPECT_EQ(download_testing::Slurp(sys::JoinPath(settings_.media_path, c.renamed_to)), std::string("archive ") + c.file);
    }
  }
  EXPECT_EQ(download_testing::Slurp(sys::JoinPath(settings_.media_path, "红外相机-20240430080007.zip")), "in place");
  EXPECT_EQ(MediaFiles(), (std::vector<std::string>{"notes.txt", "环境传感器-20240430080002.zip",
                                                    "红外相机-2024.zip", "红外相机-20240430080001.zip",
                                                    "红外相机-20240430080003.zip", "红外相机-20240430080007.zip"}));
}

TEST_F(PackerDb, UnknownTypeIsGivenUpAtOnce) {
  Sensor(501, "soil-sensor");
  Request("odd", 7, 0, "", "2024-05-01 08:00:00");
  Request("sensors", 2, 501, "", "2024-05-01 08:00:01");
  EXPECT_EQ(Pass(), PackOutcome::kGivenUp);
  EXPECT_EQ(Status("odd"), ToInt(DownloadState::kFailed));
  EXPECT_EQ(Status("sensors"), ToInt(DownloadState::kQueued));
  EXPECT_EQ(Pass(), PackOutcome::kPacked);
  EXPECT_EQ(Row("sensors").Str("filename"), "环境传感器-20240501083000.zip");
}

// Type 3 is packed by the function its owner registered: it gets the row's id and an empty
// work directory, whose files the archive then holds. Until one is registered the pass fails
// as a fault of the machine, so the row waits instead of being given up.
TEST_F(PackerDb, CamtrapDpRowsArePackedByTheRegisteredFunction) {
  Request("dp", 3, 0, "", "2024-05-01 08:00:00");
  RegisterCamtrapDpPacker(nullptr);
  try {
    Pass();
    ADD_FAILURE() << "packed without a packer";
  } catch (const std::exception& e) {
    EXPECT_TRUE(EnvironmentFault(settings_, e)) << e.what();
  }
  EXPECT_EQ(Status("dp"), ToInt(DownloadState::kPacking));
  std::string seen_id, seen_dir;
  RegisterCamtrapDpPacker([&](const std::string& id, const std::string& dir) {
    seen_id = id;
    seen_dir = dir;
    std::ofstream(dir + "/datapackage.json") << "{}";
    std::filesystem::create_directories(dir + "/media");
    std::ofstream(dir + "/media/a.JPG") << "jpeg";
  });
  EXPECT_EQ(Pass(), PackOutcome::kPacked);
  RegisterCamtrapDpPacker(nullptr);
  EXPECT_EQ(seen_id, "dp");
  EXPECT_NE(seen_dir.find("/camtrapdp/"), std::string::npos) << seen_dir;
  EXPECT_EQ(Row("dp").Str("filename"), "CamtrapDP-20240501083000.zip");
  EXPECT_EQ(EntryNames(Package("dp")), (std::vector<std::string>{"datapackage.json", "media/a.JPG"}));
}

TEST_F(PackerDb, SensorPackageHasOneWorkbookPerSensor) {
  Sensor(501, "soil-sensor");
  Sensor(502, "air-sensor");
  Sensor(503, "camera-like");  // not a sensor category: headings only
  Sensor(504, "wq-sensor");    // no readings yet
  // Inserted out of order; the workbook follows `created`.
  Reading(501, "2024-05-01 09:00:00.250", R"({"土壤湿度":"26.1","土壤温度":"20.9"})");
  Reading(501, "2024-05-01 08:00:00", R"({"土壤湿度":"25.3","土壤温度":"21.5"})");
  Reading(501, "2024-05-01 08:30:00", R"({"土壤湿度":"25.8","soilX":17})");  // a key no dictionary holds
  Reading(502, "2024-05-01 08:00:00", R"({"PM2.5":12,"空气温度":"18.2"})");
  Reading(502, "2024-05-01 08:10:00", R"({"PM10":30.25})");
  Reading(503, "2024-05-01 08:00:00", R"({"x":"1"})");
  Reading(999, "2024-05-01 08:00:00", R"({"空气温度":"1"})");  // no sensor row: not packed

  Request("all", 2, 0, "", "2024-05-01 08:00:00");
  ASSERT_EQ(Pass(), PackOutcome::kPacked);
  EXPECT_EQ(Row("all").Str("filename"), "环境传感器-20240501083000.zip");
  auto entries = Package("all");
  ASSERT_EQ(EntryNames(entries), (std::vector<std::string>{"501.xlsx", "502.xlsx", "503.xlsx", "504.xlsx"}));
  using Rows = std::vector<std::vector<std::string>>;
  struct Want {
    Rows rows;
  } want[] = {
      {{{"更新时间", "soilX", "土壤温度", "土壤湿度"}, {"2024-05-01 08:00:00", "", "21.5", "25.3"},
        {"2024-05-01 08:30:00", "17.000000", "", "25.8"}, {"2024-05-01 09:00:00", "", "20.9", "26.1"}}},
      {{{"PM10", "PM2.5", "更新时间", "空气温度"}, {"", "12.000000", "2024-05-01 08:00:00", "18.2"},
        {"30.250000", "", "2024-05-01 08:10:00"}}},
      {{{"更新时间"}}},
      {{{"更新时间"}}},
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    ASSERT_EQ(entries[i].sheets.size(), 1u);
    EXPECT_EQ(entries[i].sheets[0].name, "传感器数据");
    EXPECT_TRUE(entries[i].sheets[0].text_cells);
    EXPECT_EQ(entries[i].sheets[0].rows, want[i].rows);
  }

  Request("one", 2, 502, "", "2024-05-01 08:00:01");
  clock_.Advance(10s);
  ASSERT_EQ(Pass(), PackOutcome::kPacked);
  EXPECT_EQ(EntryNames(Package("one")), std::vector<std::string>{"502.xlsx"});
  EXPECT_TRUE(fs::is_empty(settings_.download_path + "/sensor"));
}

TEST_F(PackerDb, UnreadableReadingFailsThePass) {
  struct Case {
    const char* name;
    sqlet::Value props;
  } cases[] = {
      {"SQL NULL", nullptr},
      {"a JSON array", "[1,2]"},
      {"a JSON text", "\"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db().Exec("DELETE FROM sensor_log");
    Db().Exec("DELETE FROM download_log");
    Db().Exec("DELETE FROM sensor");
    Sensor(501, "soil-sensor");
    Reading(501, "2024-05-01 08:00:00", c.props);
    Request("r", 2, 501, "", "2024-05-01 08:00:00");
    EXPECT_THROW(Pass(), std::exception);
    EXPECT_EQ(Status("r"), ToInt(DownloadState::kPacking));
    EXPECT_TRUE(MediaFiles().empty());
  }
}

TEST_F(PackerDb, ExpiryAfterSevenDays) {
  struct Case {
    const char* id;
    int64_t status;
    const char* updated;
    const char* filename;
    int64_t want;
    bool file_left;
  } cases[] = {
      {"old", 2, "2024-04-24 08:29:59.999", "环境传感器-20240424082959.zip", 3, false},
      {"at-cutoff", 2, "2024-04-24 08:30:00", "红外相机-20240424083000.zip", 2, true},
      {"young", 2, "2024-04-30 08:30:00", "红外相机-20240430083000.zip", 2, true},
      {"old-unpacked", 1, "2024-04-01 00:00:00", "", 1, false},
      {"old-given-up", 4, "2024-04-01 00:00:00", "", 4, false},
      {"old-no-archive", 2, "2024-04-01 00:00:00", "红外相机-20240401000000.zip", 3, false},
      {"old-path", 2, "2024-04-01 00:00:00", "../keep.zip", 3, false},
  };
  for (const auto& c : cases) {
    Db().Exec("INSERT INTO download_log(id,zorid,filename,type,status,created,updated)VALUES(?,0,?,1,?,?,?)",
              {c.id, c.filename, c.status, c.updated, c.updated});
    if (c.file_left || std::string(c.id) == "old") Put(sys::JoinPath(settings_.media_path, c.filename), "zip");
  }
  Put(dir_ / "keep.zip", "outside the media directory");

  std::ostringstream out;
  int runs = 0;
  ExpiryLoop(settings_, clock_, sleeper_, out, [&] { return runs++ < 1; });
  EXPECT_EQ(out.str(), "this is cuurnt date: 2024-04-24 08:30:00\n");
  EXPECT_EQ(sleeper_.Calls(), std::vector<std::chrono::milliseconds>{24h});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Status(c.id), c.want);
    if (*c.filename && std::string(c.filename).find('/') == std::string::npos) {
      EXPECT_EQ(fs::exists(sys::JoinPath(settings_.media_path, c.filename)), c.file_left);
    }
  }
  EXPECT_TRUE(fs::exists(dir_ / "keep.zip"));
  // The sleep moved the clock a day on: the next run also takes the row that was at the cut-off.
  EXPECT_EQ(ExpireDownloads(settings_, clock_, out), 1);
  EXPECT_EQ(Status("at-cutoff"), ToInt(DownloadState::kExpired));
  EXPECT_EQ(Status("young"), ToInt(DownloadState::kPacked));
}

}  // namespace
}  // namespace downloads

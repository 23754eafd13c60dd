// Resource file helpers: once-only archives and their sweep, media types, header-safe names,
// and the on-demand states of resource rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "devices/api_resource.h"
#include "devices/resource_rows.h"
#include "devices/served_once.h"
#include "sys/crypto.h"
#include "sys/file.h"

namespace {

namespace fs = std::filesystem;

TEST(ServedOnce, ClaimMovesTheFileOnceAndSweepRemovesItLater) {
  // A random directory name per run keeps runs apart; the directory is removed at the end of the
  // test.
  std::string media = (fs::temp_directory_path() / ("ranvel_served_" + sys::RandomHex(6))).string();
  fs::create_directories(media);
  const std::string archive = media + "/红外相机数据1.zip";
  std::ofstream(archive) << "zip bytes";

  // The archive is renamed into media/.served, so its original path disappears and the bytes move
  // with it.
  std::optional<std::string> claimed = devices::ClaimOnce(archive, media);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(sys::DirName(*claimed), media + "/.served");
  EXPECT_EQ(sys::ReadFile(*claimed), "zip bytes");
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(devices::ClaimOnce(archive, media));           // the second request finds nothing
  fs::create_directories(media + "/dir.zip");
  EXPECT_FALSE(devices::ClaimOnce(media + "/dir.zip", media));  // only regular files are handed out

  // The rename has just set the claimed file's change time. A sweep at this now puts the cutoff
  // ten minutes earlier, so the file is kept.
  const auto now = std::chrono::system_clock::now();
  devices::SweepClaimed(media, now);  // within the grace: kept for the response streaming it
  EXPECT_TRUE(fs::exists(*claimed));
  // Five seconds past the grace puts the cutoff after the file's change time, so the sweep removes
  // it.
  devices::SweepClaimed(media, now + devices::kServedGrace + std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(*claimed));
  devices::SweepClaimed(media + "/nothing-here", now);  // no directory: nothing to do
  fs::remove_all(media);
}

TEST(ApiResource, ContentTypesAndDispositionNames) {
  struct Type {
    const char* ext;
    const char* want;
  };
  // Extensions are given with their dot. An empty or unlisted extension falls back to
  // application/octet-stream.
  const Type types[] = {{".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},
                        {".mp4", "video/mp4"},  {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
                        {"", "application/octet-stream"}, {".exe", "application/octet-stream"}};
  for (const Type& t : types) {
    SCOPED_TRACE(t.ext);
    EXPECT_EQ(devices::ContentTypeOf(t.ext), t.want);
  }
  struct Name {
    std::string in, want;
  };
  // Quotes and backslashes become underscores, and CR, LF and DEL are dropped. Path elements such
  // as ../ pass through unchanged.
  const Name names[] = {{"红外相机数据42.zip", "红外相机数据42.zip"},
                        {"a\"b\\c.zip", "a_b_c.zip"},
                        {std::string("x\r\nSet-Cookie: y=1\x7f.zip"), "xSet-Cookie: y=1.zip"},
                        {"../../x.zip", "../../x.zip"}};
  for (const Name& n : names) {
    SCOPED_TRACE(n.want);
    EXPECT_EQ(devices::DispositionName(n.in), n.want);
  }
}

TEST(ResourceRows, HabitatDecidesWhatCanBeAskedFor) {
  struct Case {
    const char* name;
    std::optional<std::string> habitat;
    const char* kind;
    int64_t hd, video;
  };
  // Every case uses the same resource with hd_state 3 and video_state 1, so 3 and 1 mean the state
  // was kept and -1 means unavailable. The third habitat field must equal place_date 20240501, and
  // the kinds "" and 全部 do not block anything.
  const Case cases[] = {
      {"quoted habitat matches", std::string("\"A1-B2-20240501\""), "", 3, 1},
      {"bare habitat matches", std::string("A1-B2-20240501"), "标清图", 3, 1},
      {"extra fields still match on the third", std::string("A1-B2-20240501-9"), "全部", 3, 1},
      {"two fields", std::string("A1-20240501"), "", -1, -1},
      {"moved camera", std::string("A1-B3-20240610"), "", -1, -1},
      {"no device row", std::nullopt, "", -1, -1},
      {"HD image list", std::string("A1-B2-20240501"), "高清图", -1, -1},
      {"video list", std::string("A1-B2-20240501"), "小视频", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devices::OwnResource r;
    r.file_type = devices::kFileTypePicture;
    r.hd_meta_no = "H";
    r.video_meta_no = "V";
    r.place_date = "20240501";
    r.hd_state = 3;
    r.video_state = 1;
    r.habitat = c.habitat;
    devices::DemandStates s = devices::OnDemandStates(r, c.kind);
    EXPECT_EQ(s.hd, c.hd);
    EXPECT_EQ(s.video, c.video);
  }
}

}  // namespace

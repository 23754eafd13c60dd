// Labels, size text and list items of the download list (no database).
#include "downloads/api_ui_download.h"

#include <gtest/gtest.h>

#include "base/links.h"
#include "downloads/download_test_util.h"
#include "ruta/json.h"
#include "sqlet/record.h"
#include "support/text_shapes.h"

namespace downloads {
namespace {

using download_testing::Put;
using support::TempDir;

// One code feeds both label functions, so 3 names Camtrap DP as a type and expired as a state.
// Codes without a case fall back to 未知 and 未进行.
TEST(DownloadLabels, TypesAndStates) {
  struct Case {
    int64_t code;
    const char* type, *status;
  } cases[] = {
      {0, "未知", "未进行"},    {1, "红外相机", "打包中"}, {2, "环境传感器", "打包完成"},
      {3, "Camtrap DP 数据包", "已过期"}, {4, "未知", "打包失败"}, {5, "未知", "未进行"},
      {-1, "未知", "未进行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(DownloadTypeLabel(c.code), c.type);
    EXPECT_EQ(DownloadStatusLabel(c.code), c.status);
  }
}

// The label divides bytes by 1 GiB and rounds to six decimals. 536 B is about 4.99e-7 GiB and
// rounds to zero, while 537 B is about 5.001e-7 and rounds up.
TEST(DownloadLabels, SizeInGiBWithSixDecimals) {
  struct Case {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {5 << 20, "打包完成(0.004883G)"},
      {0, "打包完成(0.000000G)"},
      {22, "打包完成(0.000000G)"},
      {536, "打包完成(0.000000G)"},
      {537, "打包完成(0.000001G)"},  // 537 B is just over half a millionth of a GiB
      {1LL << 30, "打包完成(1.000000G)"},
      {12LL << 30, "打包完成(12.000000G)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(PackedSizeLabel(c.bytes), c.want);
  }
}

TEST(DownloadItem, MembersLabelAndLink) {
  constexpr int64_t kNowUnix = 1714523400;
  // A one-hour lifetime, so links made at kNowUnix expire at kNowUnix + 3600.
  base::Links() = base::LinkSigner("download-item-key", 3600);
  TempDir root("download_item");
  const std::string media = root / "media";
  Put(media + "/红外相机-20240501083000.zip", std::string(5 << 20, 'z'));
  // outside.zip sits one level above the media directory. ArchiveSize keeps only the last element
  // of "../outside.zip" and looks for it inside media, where it does not exist.
  Put(root / "outside.zip", "x");
  struct Case {
    const char* name;
    int64_t type, status;
    std::string filename;
    const char* label;
  } cases[] = {
      {"packed, archive present", 1, 2, "红外相机-20240501083000.zip", "打包完成(0.004883G)"},
      {"packed, archive deleted by hand", 2, 2, "环境传感器-20240501083000.zip", "打包完成"},
      {"packed without a name: the media directory is no archive", 1, 2, "", "打包完成"},
      {"a path is reduced to its last element", 1, 2, "../outside.zip", "打包完成"},
      {"expired keeps its link", 1, 3, "红外相机-20240501083000.zip", "已过期"},
      {"not packed yet", 2, 0, "", "未进行"},
      {"packing", 1, 1, "", "打包中"},
      {"given up", 1, 4, "", "打包失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row also carries id, zorid, imei, tmp_dir and updated, so the comparison below checks
    // that the item leaves them out.
    sqlet::Record row{{"id", "uuid-1"}, {"zorid", "42"}, {"imei", "IM"}, {"filename", c.filename},
                      {"tmp_dir", "1714523400000"}, {"type", std::to_string(c.type)},
                      {"status", std::to_string(c.status)}, {"created", "2024-05-01T08:30:00.123+08:00"},
                      {"updated", "2024-05-01T08:30:00+08:00"}};
    boost::json::object item = DownloadItem(row, "10.0.0.5:8080", media, kNowUnix);
    // A file gets a link signed for its own path, valid for the configured time; no file, the
    // bare prefix.
    const std::string url(item.at("url").as_string());
    if (!c.filename.empty()) {
      text_shapes::SignedLink link = text_shapes::SplitSignedLink(url);
      ASSERT_TRUE(link.ok) << url;
      EXPECT_EQ(link.base, "http://10.0.0.5:8080/api/resource/" + c.filename);
      EXPECT_EQ(link.exp, std::to_string(kNowUnix + 3600));
      EXPECT_TRUE(base::Links().Verify("/api/resource/" + c.filename, link.exp, link.sig, kNowUnix));
      // The link must carry no login token.
      EXPECT_EQ(url.find("t="), std::string::npos);
      // The signed query is stripped so that the rest of the url can be compared with the plain
      // expected url.
      item["url"] = link.base;
    }
    boost::json::object want;
    want["created"] = "2024-05-01T08:30:00.123+08:00";
    want["status"] = c.status;
    want["status_label"] = c.label;
    want["stype"] = DownloadTypeLabel(c.type);
    want["url"] = "http://10.0.0.5:8080/api/resource/" + c.filename;
    // Compared as written, so member order and the absence of id, zorid and imei count too.
    EXPECT_EQ(ruta::WriteJson(item), ruta::WriteJson(want));
  }
}

}  // namespace
}  // namespace downloads

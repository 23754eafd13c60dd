// The sweep of device-export archives nobody fetched, on a scratch media directory with file
// times set by hand and a fixed "now".
#include "devices/export_sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/temp_dir.h"

namespace devices {
namespace {

namespace fs = std::filesystem;

TEST(ExportSweep, RemovesOnlyExportArchivesOlderThanTheLinkLifetime) {
  support::TempDir media{"export_sweep"};
  const int64_t now = 1714523400, ttl = 86400;
  struct File {
    std::string name;
    int64_t age;  // seconds before now
    bool removed;
  };
  const std::vector<File> files = {
      {"红外相机数据1.zip", ttl + 1, true},
      {"红外相机数据2.zip", ttl, false},  // at the lifetime: its link may still be used
      {"红外相机数据3.zip", ttl - 1, false},
      {"红外相机数据4.zip", 30 * ttl, true},
      {"红外相机-20240501083000.zip", 30 * ttl, false},  // a download package: the packer's
      {"红外相机数据5.xlsx", 30 * ttl, false},
      {"other.zip", 30 * ttl, false},
  };
  for (const File& f : files) {
    const std::string path = (fs::path(media.path()) / f.name).string();
    std::ofstream(path) << "zip";
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = now - f.age;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  fs::create_directory(fs::path(media.path()) / "红外相机数据9.zip");  // not a file: left
  EXPECT_EQ(SweepUnfetchedExports(media.path(), ttl, sys::TimePoint(std::chrono::seconds(now))), 2);
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fs::exists(fs::path(media.path()) / f.name), !f.removed);
  }
  EXPECT_TRUE(fs::is_directory(fs::path(media.path()) / "红外相机数据9.zip"));
  EXPECT_THROW(SweepUnfetchedExports(media.path() + "/missing", ttl, sys::TimePoint()), std::exception);
}

}  // namespace
}  // namespace devices

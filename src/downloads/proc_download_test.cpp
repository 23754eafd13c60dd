// Archive names, the expiry cut-off and the copy of one resource file (no database).
#include "downloads/proc_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <system_error>

#include "downloads/download_test_util.h"
#include "downloads/pack_icam.h"
#include "kelog/error.h"
#include "sqlet/errors.h"
#include "sys/time.h"
#include "support/zone_scope.h"

namespace downloads {
namespace {

using download_testing::Put;
using download_testing::Slurp;
using support::TempDir;

// Local wall time in the zone the tests run in (TZ=Asia/Shanghai).
sys::TimePoint Local(const char* text) { return *sys::ParseLocalDateTime(text); }

// Types 1, 2 and 3 map to a prefix; 0 and 4 give an empty name. The seconds fraction is cut, not
// rounded: 23:59:59.999 becomes 235959, so the year does not roll over.
TEST(ArchiveName, PrefixAndFourteenDigits) {
  struct Case {
    int64_t type;
    const char* at;
    const char* want;
  } cases[] = {
      {1, "2024-05-01 08:30:00", "红外相机-20240501083000.zip"},
      {2, "2024-05-01 08:30:00", "环境传感器-20240501083000.zip"},
      {2, "2023-12-31 23:59:59.999", "环境传感器-20231231235959.zip"},
      {1, "2024-01-02 03:04:05", "红外相机-20240102030405.zip"},
      {0, "2024-05-01 08:30:00", ""},
      {3, "2024-05-01 08:30:00", "CamtrapDP-20240501083000.zip"},
      {4, "2024-05-01 08:30:00", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " at " + c.at);
    EXPECT_EQ(ArchiveName(c.type, Local(c.at)), c.want);
  }
}

using support::ZoneScope;

// The cut-off is the same wall time seven calendar days earlier, without the fraction:
// 00:00:05.700 becomes 00:00:05. The November New York case crosses the autumn change of clocks, a
// 169-hour week, and still keeps 12:00.
TEST(ExpiryCutoff, SevenCalendarDaysBefore) {
  struct Case {
    const char* tz;
    const char* now;
    const char* want;
  } cases[] = {
      {"Asia/Shanghai", "2024-05-01 08:30:00", "2024-04-24 08:30:00"},
      {"Asia/Shanghai", "2024-03-03 00:00:05.700", "2024-02-25 00:00:05"},
      {"Asia/Shanghai", "2024-01-05 12:00:00", "2023-12-29 12:00:00"},
      // Across the spring change of clocks the calendar week is 167 hours: same wall time.
      {"America/New_York", "2024-03-12 12:00:00", "2024-03-05 12:00:00"},
      {"America/New_York", "2024-11-05 12:00:00", "2024-10-29 12:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.now);
    // The zone is set before Local parses now, so both now and the expected text are in the case's
    // zone.
    ZoneScope zone(c.tz);
    EXPECT_EQ(ExpiryCutoff(Local(c.now)), c.want);
  }
}

TEST(CopyResourceFile, CopiesTruncatesAndSkipsMissing) {
  TempDir d("copy_file");
  std::string data(300000, '\0');
  // The byte pattern starts with '\0' and drifts every 251 bytes. A copy that stops at a NUL, or
  // that drops or shifts a block, would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  Put(d / "src/a.jpg", data);
  Put(d / "src/empty.jpg", "");
  // The target is longer than the source, so an equal result shows the old tail was truncated.
  Put(d / "out/a.jpg", std::string(400000, 'x'));  // a longer file from an earlier pass

  EXPECT_TRUE(CopyResourceFile(d / "src/a.jpg", d / "out/a.jpg"));
  EXPECT_EQ(Slurp(d / "out/a.jpg"), data);
  EXPECT_TRUE(CopyResourceFile(d / "src/empty.jpg", d / "out/empty.jpg"));
  EXPECT_EQ(Slurp(d / "out/empty.jpg"), "");

  // umask can only be read by setting it, so the second call puts the old mask back. A new file
  // should get 0666 minus the mask, for example 0644 under 022.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((d / "out/empty.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // Three kinds of absence: a missing file, a missing directory, and a path below a regular file
  // (ENOTDIR). Each gives false and creates no target.
  for (const char* missing : {"src/none.jpg", "nodir/none.jpg", "src/a.jpg/below"}) {
    SCOPED_TRACE(missing);
    EXPECT_FALSE(CopyResourceFile(d / missing, d / "out/none.jpg"));
    EXPECT_FALSE(download_testing::fs::exists(d / "out/none.jpg"));
  }
  // Anything but absence is a failure: a directory where the file should be, an unwritable target.
  download_testing::fs::create_directories(d / "src/dir.jpg");
  // Unlike absence, a directory as source or a missing target directory raises rather than
  // returning false.
  EXPECT_THROW(CopyResourceFile(d / "src/dir.jpg", d / "out/dir.jpg"), std::exception);
  EXPECT_THROW(CopyResourceFile(d / "src/a.jpg", d / "no/such/dir/a.jpg"), std::exception);
}

// EnvironmentFault should be true for faults of the machine: a full disk, a read-only file system,
// I/O errors or a lost database connection. It should be false for faults of a row's data, such as
// a directory as source, a refused permission, ENOTDIR or bad props.
TEST(EnvironmentFault, TellsTheMachinesFaultsFromTheRows) {
  TempDir d("env_fault");
  DownloadsSettings settings;
  settings.media_path = d.path();  // plenty of room: the free-space probe says nothing
  settings.download_path = d.path();
  Put(d / "a.jpg", "jpeg");
  download_testing::fs::create_directories(d / "dir.jpg");
  // Anything fn throws is captured as an exception_ptr. The ASSERT_TRUE below then proves that
  // each case really raised before its type is checked.
  auto raised = [](const std::function<void()>& fn) -> std::exception_ptr {
    try {
      fn();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  };
  struct Case {
    const char* name;
    std::function<void()> fail;
    bool machine;
  };
  const Case cases[] = {
      // /dev/full answers every write with ENOSPC, as a full disk does.
      {"copy onto a full disk", [&] { CopyResourceFile(d / "a.jpg", "/dev/full"); }, true},
      {"copy of a directory", [&] { CopyResourceFile(d / "dir.jpg", d / "out.jpg"); }, false},
      {"copy refused", [] { throw CopyError("copy: create x: Permission denied", EACCES); }, false},
      {"read-only file system", [] { throw std::system_error(EROFS, std::generic_category(), "mkdir x"); }, true},
      {"I/O error", [] { throw CopyError("copy: read x: Input/output error", EIO); }, true},
      {"not a directory", [] { throw std::system_error(ENOTDIR, std::generic_category(), "mkdir x"); }, false},
      {"database gone", [] { throw sqlet::DriverError(2013, "", "Lost connection to server during query"); }, true},
      {"bad reading", [] { throw kelog::Error("props are not a JSON object"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr e = raised(c.fail);
    ASSERT_TRUE(e);
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      // The exception's message is printed when a case is misjudged.
      EXPECT_EQ(EnvironmentFault(settings, x), c.machine) << x.what();
    }
  }
}

}  // namespace
}  // namespace downloads

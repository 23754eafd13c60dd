// Progress texts that need no database: the queue text and the return-slot arithmetic.
#include "ondemand/on_demand_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <time.h>

#include "sys/time.h"

namespace ondemand {
namespace {

class ProgressText : public ::testing::Test {
 protected:
  // The slots are local times of day: pin the zone even when run outside ctest.
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  static sys::TimePoint At(const char* local) { return *sys::ParseLocalDateTime(local); }
};

TEST_F(ProgressText, QueuedTextCountsDays) {
  EXPECT_EQ(QueuedText(0), "(您前面还有0个等待点播,预计明天触发)");
  EXPECT_EQ(QueuedText(2), "(您前面还有2个等待点播,预计2天后触发)");
  EXPECT_EQ(QueuedText(13), "(您前面还有13个等待点播,预计13天后触发)");
}

TEST_F(ProgressText, ReturnSlotsOfAFetchedOrder) {
  const std::string eight = "(相机指令获取成功,等待相机回传,预计8小时内回传成功)";
  auto retry = [](const char* slot) {
    return "(第一次回传失败,正在尝试第二次回传,预计" + std::string(slot) + "点前回传成功)";
  };
  struct Case {
    const char* since;
    const char* now;
    std::string text;
  } cases[] = {
      // Fetch recorded on 2024-05-01, at any time of that day.
      {"2024-05-01 00:00:00", "2024-05-01 00:00:00", eight},
      {"2024-05-01 23:59:59", "2024-05-01 15:59:59", eight},  // day0 is the day's midnight, not the change
      {"2024-05-01 10:00:00", "2024-05-01 16:00:00", retry("2024-05-02 00")},
      {"2024-05-01 10:00:00", "2024-05-01 23:59:59", retry("2024-05-02 00")},
      {"2024-05-01 10:00:00", "2024-05-02 00:00:00", retry("2024-05-02 08")},
      {"2024-05-01 10:00:00", "2024-05-02 07:59:59", retry("2024-05-02 08")},
      {"2024-05-01 10:00:00", "2024-05-02 08:00:00", retry("2024-05-02 16")},
      {"2024-05-01 10:00:00", "2024-05-09 21:00:00", retry("2024-05-02 16")},  // however late
      // Month and year ends roll over.
      {"2024-12-31 09:00:00", "2024-12-31 20:00:00", retry("2025-01-01 00")},
      {"2024-02-28 09:00:00", "2024-02-29 09:00:00", retry("2024-02-29 16")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.since) + " / " + c.now);
    EXPECT_EQ(FetchedOrderText(At(c.since), At(c.now)), c.text);
  }
}

TEST_F(ProgressText, SlotsCountFromTheCheckElseFromTheOrder) {
  struct Case {
    int64_t demand_ts;
    const char* created;
    sys::TimePoint want;
  } cases[] = {
      {1714557600, "2024-04-28 10:00:00", sys::TimePoint(std::chrono::seconds(1714557600))},
      {0, "2024-04-28 10:00:00", At("2024-04-28 10:00:00")},
      {-5, "2024-04-28 10:00:00", At("2024-04-28 10:00:00")},
      {INT64_MAX, "2024-04-28 10:00:00", At("2024-04-28 10:00:00")},  // no overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.demand_ts);
    DemandRow row;
    row.demand_ts = c.demand_ts;
    row.created = At(c.created);
    EXPECT_EQ(FetchedSince(row), c.want);
  }
}

}  // namespace
}  // namespace ondemand

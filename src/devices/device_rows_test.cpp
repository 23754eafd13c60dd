// Health rules and row shapes of the device lists, the partner paging window, and the number
// texts they rely on.
#include "devices/device_rows.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "ruta/json.h"
#include "support/zone_scope.h"

namespace {

namespace json = boost::json;
using devices::DeviceRow;
using devices::PartnerRow;

constexpr int64_t kNow = 1714523400000;  // 2024-05-01 08:30:00 +08:00
// Milliseconds in an hour. Ages below count back from kNow, so the 48- and 50-hour limits can be
// probed at their exact millisecond.
constexpr int64_t kHour = 3600000;

// Status 1 is normal, 2 a camera that is online but low on battery or storage, and 0 offline. Low
// battery means a power below 10; low storage means cap minus used below 1048576. The disk text is
// free over cap, each divided by 1048576 with two decimals: cap 4194304 and used 1048576 leave
// 3145728 free, shown as "3.00G/4.00G".
TEST(DeviceRow, HealthRules) {
  struct Case {
    const char* name;
    const char* category;
    const char* props;
    // How long before kNow the device last reported; the row's report time is kNow minus this.
    int64_t age_ms;
    int64_t status;
    const char* power;  // nullptr: no power member expected
    // Expected disk text, "-" when props lack either storage member.
    const char* disk;
  };
  // In the unreadable storage case, cap "x" counts as 0 and used is 1. Free is therefore -1, which
  // is low and prints as -0.00G.
  const Case cases[] = {
      {"healthy camera", "camera", R"({"power":"80","diskCap":"4194304","diskUsed":"1048576"})", kHour, 1, "80%",
       "3.00G/4.00G"},
      {"low battery", "camera", R"({"power":"9"})", kHour, 2, "9%", "-"},
      {"battery at the limit is not low", "camera", R"({"power":"10"})", kHour, 1, "10%", "-"},
      {"unreadable power counts as 0", "camera", R"({"power":"5.5"})", kHour, 2, "0%", "-"},
      {"low storage", "camera", R"({"diskCap":"2097152","diskUsed":"1572864"})", kHour, 2, "-", "0.50G/2.00G"},
      {"storage needs both members", "camera", R"({"diskCap":"2097152","diskUsed":null})", kHour, 1, "-", "-"},
      {"unreadable storage counts as 0", "camera", R"({"diskCap":"x","diskUsed":"1"})", kHour, 2, "-",
       "-0.00G/0.00G"},
      {"offline overrides low battery", "camera", R"({"power":"5"})", 72 * kHour, 0, "5%", "-"},
      {"camera just inside 48 hours", "camera", "{}", 48 * kHour, 1, "-", "-"},
      {"camera past 48 hours", "camera", "{}", 48 * kHour + 1, 0, "-", "-"},
      {"station at 49 hours", "station", R"({"power":"1"})", 49 * kHour, 1, nullptr, nullptr},
      {"station past 50 hours", "station", "{}", 50 * kHour + 1, 0, nullptr, nullptr},
      {"other categories have no rule", "sensor", R"({"power":"1"})", 1000 * kHour, 1, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are category, zorid, props text, last report time and now, both times in
    // milliseconds; the zorid plays no part in the health rules.
    json::object row = DeviceRow(c.category, 42, c.props, kNow - c.age_ms, kNow);
    EXPECT_EQ(row.at("status").as_int64(), c.status);
    // Statuses 0 and 2 share the second label, so the label alone only tells normal from not.
    EXPECT_EQ(row.at("status_lable").as_string(), c.status == 1 ? "正常" : "异常");
    // Only camera rows carry power and disk members; station rows and rows of other categories
    // have neither.
    if (c.power) {
      EXPECT_EQ(row.at("power").as_string(), c.power);
      EXPECT_EQ(row.at("disk").as_string(), c.disk);
    } else {
      EXPECT_FALSE(row.contains("power"));
      EXPECT_FALSE(row.contains("disk"));
    }
  }
}

// 9007199254740993 is 2^53 + 1, which no double holds exactly, so the exact output text proves the
// zorid stays an int64 from argument to output.
TEST(DeviceRow, MembersSortedAndPropsKinds) {
  json::object row = DeviceRow("camera", 9007199254740993, R"({"name":"北坡","longitude":120.5,"latitude":null,"power":"50"})",
                               kNow - kHour, kNow);
  // Members come out in key order. A numeric longitude stays a number, a null latitude becomes an
  // empty text, power gains a percent sign and missing storage shows "-". updated_date is the
  // report time as local time text, an hour before kNow, so the expected text needs the process
  // zone to be the +08:00 one named beside kNow.
  EXPECT_EQ(ruta::WriteJson(row),
            R"({"disk":"-","latitude":"","longitude":120.5,"name":"北坡","power":"50%","status":1,)"
            R"("status_lable":"正常","updated":1714519800000,"updated_date":"2024-05-01 07:30:00","zorid":9007199254740993})");
}

// The age kNow minus INT64_MIN lies outside int64, yet both categories still come out offline, and
// a report time of INT64_MAX, in the future, counts as fresh.
TEST(DeviceRow, ExtremeReportTimes) {
  // Far past: offline; far future: not offline. Neither overflows.
  EXPECT_EQ(DeviceRow("camera", 1, "{}", INT64_MIN, kNow).at("status").as_int64(), 0);
  EXPECT_EQ(DeviceRow("station", 1, "{}", INT64_MIN, kNow).at("status").as_int64(), 0);
  EXPECT_EQ(DeviceRow("camera", 1, "{}", INT64_MAX, kNow).at("status").as_int64(), 1);
  // The report time is echoed unchanged in updated, even at the int64 maximum.
  EXPECT_EQ(DeviceRow("camera", 1, "{}", INT64_MAX, kNow).at("updated").as_int64(), INT64_MAX);
}

// A props text that does not decode to a JSON object is read as empty props: the name is "", power
// and disk are "-", and the status is 1.
TEST(DeviceRow, OddPropsShowWhatCanBeRead) {
  struct Case {
    const char* props;
    int64_t status;
    const char* power;
    const char* disk;
  };
  // A JSON integer power is taken as it is, so 5 is low and 55 is not; a fraction, a boolean, an
  // array or an integer beyond int64 counts as 0 and is low. Storage members may be numbers or
  // texts. Cap 2097152 with used "1" leaves 2097151, which rounds to 2.00G and is not low. Cap
  // 1.5e6 with used 0 gives 1500000 / 1048576, shown as 1.43G and above the limit. A used of true
  // counts as 0.
  const Case cases[] = {
      {"", 1, "-", "-"},
      {"[]", 1, "-", "-"},
      {"null", 1, "-", "-"},
      {"{", 1, "-", "-"},
      {R"({"power":5})", 2, "5%", "-"},
      {R"({"power":55})", 1, "55%", "-"},
      {R"({"power":55.0})", 2, "0%", "-"},  // a JSON fraction is no integer
      {R"({"power":true})", 2, "0%", "-"},
      {R"({"power":[50]})", 2, "0%", "-"},
      {R"({"power":10000000000000000000})", 2, "0%", "-"},  // beyond int64
      {R"({"diskCap":2097152,"diskUsed":"1"})", 1, "-", "2.00G/2.00G"},
      {R"({"diskCap":"1","diskUsed":true})", 2, "-", "0.00G/0.00G"},
      {R"({"diskCap":1.5e6,"diskUsed":0})", 1, "-", "1.43G/1.43G"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props);
    json::object row = DeviceRow("camera", 7, c.props, kNow - kHour, kNow);
    // The zorid is copied through whatever the props hold.
    EXPECT_EQ(row.at("zorid").as_int64(), 7);
    EXPECT_EQ(row.at("status").as_int64(), c.status);
    EXPECT_EQ(row.at("power").as_string(), c.power);
    EXPECT_EQ(row.at("disk").as_string(), c.disk);
    EXPECT_EQ(row.at("name").as_string(), "");
  }
  // A station does not look at power and storage.
  EXPECT_EQ(DeviceRow("station", 1, R"({"power":5})", kNow, kNow).at("status").as_int64(), 1);
}

// CameraPower gives nullopt when power is absent or null; otherwise it gives the integer that the
// whole text holds. A leading sign and leading zeros are accepted, while a fraction, an exponent,
// whitespace, an empty text or a value past INT64_MAX gives 0. CameraStorage needs both members
// non-null and reads each as decimal floating text, so "5.", ".5" and exponents parse, while hex,
// inf, trailing text or a bare "e" count as 0.
TEST(CameraHealth, BoundariesOfPowerAndStorage) {
  struct Case {
    const char* props;
    std::optional<int64_t> power;
    std::optional<double> free;  // nullopt: no storage
  };
  // A cap of 1e400 is read as the largest double rather than as infinity, and taking away a used
  // of 1e-400 leaves that same value.
  const double kMax = std::numeric_limits<double>::max();
  const Case cases[] = {
      {"{}", std::nullopt, std::nullopt},
      {R"({"power":null,"diskCap":null,"diskUsed":"1"})", std::nullopt, std::nullopt},
      {R"({"power":"10"})", 10, std::nullopt},
      {R"({"power":"9"})", 9, std::nullopt},
      {R"({"power":"+10"})", 10, std::nullopt},
      {R"({"power":"010"})", 10, std::nullopt},
      {R"({"power":"-10"})", -10, std::nullopt},
      {R"({"power":"10.5"})", 0, std::nullopt},
      {R"({"power":"1e1"})", 0, std::nullopt},
      {R"({"power":" 10"})", 0, std::nullopt},
      {R"({"power":"10\n"})", 0, std::nullopt},
      {R"({"power":""})", 0, std::nullopt},
      {R"({"power":"9223372036854775807"})", INT64_MAX, std::nullopt},
      {R"({"power":"9223372036854775808"})", 0, std::nullopt},
      {R"({"diskCap":"2097152","diskUsed":"1048576"})", std::nullopt, 1048576},
      {R"({"diskCap":"2097152","diskUsed":"1048577"})", std::nullopt, 1048575},
      {R"({"diskCap":"2097152","diskUsed":"1048575.5"})", std::nullopt, 1048576.5},
      {R"({"diskCap":"2.097152e6","diskUsed":".5"})", std::nullopt, 2097151.5},
      {R"({"diskCap":"5.","diskUsed":"-1"})", std::nullopt, 6},
      {R"({"diskCap":"0x10","diskUsed":"0"})", std::nullopt, 0},
      {R"({"diskCap":"inf","diskUsed":"0"})", std::nullopt, 0},
      {R"({"diskCap":"1e400","diskUsed":"1e-400"})", std::nullopt, kMax},
      {R"({"diskCap":"1048576 ","diskUsed":"0"})", std::nullopt, 0},
      {R"({"diskCap":"1e","diskUsed":"0"})", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props);
    // Every props text here is a JSON object, so as_object does not throw.
    json::object props = json::parse(c.props).as_object();
    EXPECT_EQ(devices::CameraPower(props), c.power);
    std::optional<devices::CameraDisk> disk = devices::CameraStorage(props);
    // Asserting presence first ends the case before *c.free would be read when only one side has a
    // value.
    ASSERT_EQ(disk.has_value(), c.free.has_value());
    if (disk) {
      // Exact equality holds because every expected free is exactly representable, e.g. 2097152 -
      // 1048575.5 = 1048576.5.
      EXPECT_EQ(disk->free, *c.free);
    }
  }
}

// The second value of each CameraDisk acts as the free amount: 1048575 is one below the 1048576
// limit, and 1048576 sits on it.
TEST(CameraHealth, StatusOrder) {
  const devices::CameraDisk low{2097152, 1048575};
  const devices::CameraDisk full{2097152, 1048576};
  struct Case {
    const char* name;
    int64_t age_ms;
    std::optional<int64_t> power;
    std::optional<devices::CameraDisk> disk;
    int64_t want;
  };
  // Offline is decided before battery and storage, so a camera 1 ms past 48 hours with both low is
  // 0, not 2.
  const Case cases[] = {
      {"nothing known, recent", kHour, std::nullopt, std::nullopt, 1},
      {"power at the limit", kHour, 10, full, 1},
      {"power below", kHour, 9, full, 2},
      {"storage below", kHour, 10, low, 2},
      {"offline overrides low", 48 * kHour + 1, 9, low, 0},
      {"48 hours exactly is online", 48 * kHour, 10, full, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(devices::CameraStatus(kNow - c.age_ms, kNow, c.power, c.disk), c.want);
  }
  // The same report-time extremes as for whole rows, checked on CameraStatus alone.
  EXPECT_EQ(devices::CameraStatus(INT64_MIN, kNow, std::nullopt, std::nullopt), 0);
  EXPECT_EQ(devices::CameraStatus(INT64_MAX, kNow, std::nullopt, std::nullopt), 1);
}

// PartnerTimeLimit gives the local time text exactly 24 hours before now. A partner row is stale
// (status 0) when its updated time, shown in local time, sorts before that text.
TEST(PartnerRow, StaleAndLogMembers) {
  const std::string limit = devices::PartnerTimeLimit(kNow);
  EXPECT_EQ(limit, "2024-04-30 08:30:00");
  struct Case {
    const char* name;
    const char* updated;
    std::optional<std::string> log;
    int64_t status;
    const char* disk;   // nullptr: no member
    const char* power;
  };
  // capacity and free_space are divided by 1000 for the disk text, e.g. 500.5 and 2000 give
  // 0.50G/2.00G. battery gets a percent sign, and a text battery is kept as written. A missing
  // capacity or battery leaves that member an empty text. A log that is no JSON object, or no log
  // at all, leaves out both members.
  const Case cases[] = {
      {"fresh, full log", "2024-05-01T08:00:00+08:00", R"({"capacity":2000,"free_space":500.5,"battery":85})", 1,
       "0.50G/2.00G", "85%"},
      {"at the limit is not stale", "2024-04-30T08:30:00+08:00", std::nullopt, 1, nullptr, nullptr},
      {"a second earlier is stale", "2024-04-30T08:29:59+08:00", std::nullopt, 0, nullptr, nullptr},
      {"UTC text compared in local time", "2024-04-30T00:29:59Z", std::nullopt, 0, nullptr, nullptr},
      {"no capacity: empty disk", "2024-05-01T08:00:00+08:00", R"({"battery":"77.5"})", 1, "", "77.5%"},
      {"no battery: empty power", "2024-05-01T08:00:00+08:00", R"({"capacity":0,"free_space":0})", 1, "0.00G/0.00G",
       ""},
      {"battery printed as Go prints it", "2024-05-01T08:00:00+08:00", R"({"battery":1e21})", 1, "", "1e+21%"},
      {"log text that is no object", "2024-05-01T08:00:00+08:00", "[1,2]", 1, nullptr, nullptr},
      {"log text that does not decode", "2024-05-01T08:00:00+08:00", "battery=5", 1, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are imei, name, longitude text, latitude text, updated text, stale limit text
    // and the optional log text.
    json::object row = PartnerRow("imei-1", "北坡1号", "120.1", "30.2", c.updated, limit, c.log);
    EXPECT_EQ(row.at("status").as_int64(), c.status);
    EXPECT_EQ(row.at("status_lable").as_string(), c.status == 1 ? "正常" : "异常");
    if (c.disk) {
      EXPECT_EQ(row.at("disk").as_string(), c.disk);
      EXPECT_EQ(row.at("power").as_string(), c.power);
    } else {
      EXPECT_FALSE(row.contains("disk"));
      EXPECT_FALSE(row.contains("power"));
    }
  }
  // Fractional seconds are dropped, so updated is the whole-second milliseconds of the text, half
  // an hour before kNow. The imei becomes a string zorid, and without a log there is no disk or
  // power.
  json::object row = PartnerRow("imei-1", "北坡1号", "120.1", "30.2", "2024-05-01T08:00:00.250+08:00", limit,
                                std::nullopt);
  EXPECT_EQ(ruta::WriteJson(row),
            R"({"latitude":"30.2","longitude":"120.1","name":"北坡1号","status":1,"status_lable":"正常",)"
            R"("updated":1714521600000,"updated_date":"2024-05-01 08:00:00","zorid":"imei-1"})");
}

using support::ZoneScope;

// A partner's zero time (the all-zero TIMESTAMP, which the database layer hands on as
// 0001-01-01T00:00:00Z) and dates beyond the years a nanosecond clock spans get the date
// text they stand for and the milliseconds of that text read as local time, in a zone with
// a local mean time of seconds in those years (Shanghai, +08:05:43 before 1901) and in UTC.
// The texts are what the database layer makes of the column in that zone.
TEST(PartnerRow, ZeroAndFarTimesInMilliseconds) {
  // Each status follows from the date text alone, compared with this limit text.
  const std::string limit = "2024-04-30 08:30:00";
  struct Case {
    const char* tz;
    const char* updated;
    const char* date;
    int64_t ms;
  };
  // In Shanghai the zero time reads as local midnight of year 1, whose milliseconds lie 29143
  // seconds (8 h 5 min 43 s) below UTC's: -62135596800000 - 29143000 = -62135625943000. The 1677
  // and 2262 cases sit at the edges of what int64 nanoseconds span and still give plain
  // milliseconds.
  const Case cases[] = {
      {"Asia/Shanghai", "0001-01-01T00:00:00Z", "0001-01-01 00:00:00", -62135625943000},
      {"Asia/Shanghai", "0000-12-31T15:54:18Z", "0001-01-01 00:00:01", -62135625942000},
      {"Asia/Shanghai", "1599-12-31T15:54:17Z", "1600-01-01 00:00:00", -11676125143000},
      {"Asia/Shanghai", "1677-09-19T15:54:17Z", "1677-09-20 00:00:00", -9223488343000},
      {"Asia/Shanghai", "2262-04-12T08:00:00+08:00", "2262-04-12 08:00:00", 9223372800000},
      {"Asia/Shanghai", "2300-01-01T00:00:00+08:00", "2300-01-01 00:00:00", 10413763200000},
      {"UTC", "0001-01-01T00:00:00Z", "0001-01-01 00:00:00", -62135596800000},
      {"UTC", "0001-01-01T00:00:01Z", "0001-01-01 00:00:01", -62135596799000},
      {"UTC", "1600-01-01T00:00:00Z", "1600-01-01 00:00:00", -11676096000000},
      {"UTC", "1677-09-20T00:00:00Z", "1677-09-20 00:00:00", -9223459200000},
      {"UTC", "2262-04-12T00:00:00Z", "2262-04-12 00:00:00", 9223372800000},
      {"UTC", "2300-01-01T00:00:00Z", "2300-01-01 00:00:00", 10413792000000},
  };
  for (const Case& c : cases) {
    // The zone is set per case before the row is built, because both the date text and its
    // milliseconds depend on it.
    ZoneScope zone(c.tz);
    SCOPED_TRACE(std::string(c.tz) + " " + c.updated);
    json::object row = PartnerRow("imei-1", "北坡1号", "120.1", "30.2", c.updated, limit, std::nullopt);
    EXPECT_EQ(std::string(row.at("updated_date").as_string()), c.date);
    EXPECT_EQ(row.at("updated").as_int64(), c.ms);
    // The date text has a fixed width, so comparing the texts orders them as the times they write:
    // the early years give 0 and the later ones 1.
    EXPECT_EQ(row.at("status").as_int64(), std::string(c.date) < limit ? 0 : 1);
  }
}

// Capacity may be a number or a number text. A missing or null free_space counts as 0, and free 1
// of 2000 still shows 0.00G. A capacity that is null or unreadable leaves disk empty.
TEST(PartnerRow, OddLogMembersShowWhatCanBeRead) {
  struct Case {
    const char* log;
    const char* disk;
    const char* power;
  };
  const Case cases[] = {
      {R"({"capacity":"2000","free_space":1})", "0.00G/2.00G", ""},
      {R"({"capacity":2000})", "0.00G/2.00G", ""},
      {R"({"capacity":2000,"free_space":null,"battery":50})", "0.00G/2.00G", "50%"},
      {R"({"capacity":null,"free_space":500})", "", ""},
      {R"({"capacity":"lots","free_space":500})", "", ""},
      {R"({"free_space":500,"battery":85})", "", "85%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    json::object row = PartnerRow("i", "n", "", "", "2024-05-01T08:00:00+08:00", "2024-04-30 08:30:00", std::string(c.log));
    EXPECT_EQ(row.at("disk").as_string(), c.disk);
    EXPECT_EQ(row.at("power").as_string(), c.power);
    // The log never changes status, which here depends only on the fresh updated time.
    EXPECT_EQ(row.at("status").as_int64(), 1);
  }
}

// PartnerPage gives the slice of partner rows that fills a page after the own rows. offset is
// max(0, (page - 1) * limit - own), and count is limit minus the own rows still on this page. With
// 25 own rows and limit 10, page 3 holds own rows 21-25, so it takes 5 partners from offset 0.
// Page 4 starts at 30 - 25 = 5.
TEST(PartnerPage, ContinuesOwnRowsAcrossPages) {
  struct Case {
    int64_t own, page, limit, offset, count;
  };
  const Case cases[] = {
      // 25 own cameras, limit 10: page 3 ends them and takes partners 1-5, page 4 takes 6-15 ...
      {25, 3, 10, 0, 5},  {25, 4, 10, 5, 10}, {25, 6, 10, 25, 10},
      // 12 own videos: page 2 takes partners 1-8, page 3 takes 9-18, page 4 takes 19-28.
      {12, 2, 10, 0, 8},  {12, 3, 10, 8, 10}, {12, 4, 10, 18, 10},
      // Own rows that fill whole pages, and none at all.
      {20, 3, 10, 0, 10}, {20, 4, 10, 10, 10}, {0, 1, 10, 0, 10}, {0, 2, 10, 10, 10}, {7, 1, 100, 0, 93},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.own << " own, page " << c.page << ", limit " << c.limit);
    devices::PartnerWindow w = devices::PartnerPage(c.own, c.page, c.limit);
    EXPECT_EQ(w.offset, c.offset);
    EXPECT_EQ(w.count, c.count);
  }
}

}  // namespace

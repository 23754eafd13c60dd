#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

#include "sys/clock.h"
#include "sys/crypto.h"
#include "sys/durable.h"
#include "sys/file.h"
#include "sys/strings.h"
#include "sys/time.h"
#include "support/zone_scope.h"

namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(sys::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(sys::Md5Hex("A.JPG"), sys::Md5Hex(std::string("A.JPG")));
  EXPECT_EQ(sys::Md5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(sys::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sys::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sys::Fnv1a32(""), 2166136261u);
  EXPECT_EQ(sys::Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(sys::Fnv1a32("foobar"), 0xbf9cf968u);
}

TEST(Crypto, HmacSha256MatchesPublishedVectors) {
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(sys::HmacSha256Hex(c.key, c.data), c.mac);
  }
}

TEST(Crypto, TokensAndUuids) {
  std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = sys::NewToken();
    EXPECT_TRUE(std::regex_match(t, std::regex("^[0-9a-f]{32}$"))) << t;
    std::string u = sys::UuidV4();
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    seen.insert(t);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 400u);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(sys::RandomBelow(7), 7u);
}

TEST(Crypto, Base64) {
  struct Case {
    std::string plain, enc;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\0\xff\x10", 3), "AP8Q"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enc);
    EXPECT_EQ(sys::Base64Encode(c.plain), c.enc);
    auto d = sys::Base64Decode(c.enc);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, c.plain);
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zg==Zg==", "****"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(sys::Base64Decode(bad));
  }
  EXPECT_EQ(*sys::Base64Decode("Zm9v\r\nYg=="), "foob");
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(sys::ConstantTimeEqual("", ""));
  EXPECT_TRUE(sys::ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(sys::ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(sys::ConstantTimeEqual("secret", "secret1"));
}

TEST(File, CleanAndJoin) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"", "."},           {"/", "/"},           {"a/b/../c", "a/c"}, {"//a//b/", "/a/b"},
               {"/../x", "/x"},     {"../../x", "../../x"}, {"./a/.", "a"},      {"/a/b/../../..", "/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sys::CleanPath(c.in), c.out);
  }
  EXPECT_EQ(sys::JoinPath("/etc/x", "logs"), "/etc/x/logs");
  EXPECT_EQ(sys::JoinPath("/etc/x", ""), "/etc/x");
  EXPECT_EQ(sys::DirName("/etc/x/svc.yaml"), "/etc/x");
  EXPECT_EQ(sys::DirName("svc.yaml"), ".");
  EXPECT_EQ(sys::BaseName("/a/b/c.sql"), "c.sql");
}

TEST(Strings, SplitKeepsEmptyPieces) {
  struct Case {
    const char* in;
    char sep;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", ',', {""}},
      {"a", ',', {"a"}},
      {"a,b", ',', {"a", "b"}},
      {",", ',', {"", ""}},
      {"a,,b,", ',', {"a", "", "b", ""}},
      {"BIO-CAM7-x", '-', {"BIO", "CAM7", "x"}},
      {"GET,POST", '-', {"GET,POST"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sys::Split(c.in, c.sep), c.want);
  }
}

TEST(File, MkdirAllAndAtomicWrite) {
  auto root = std::filesystem::temp_directory_path() / ("sys_test_" + sys::RandomHex(4));
  std::string deep = (root / "a" / "b" / "c").string();
  ::umask(022);
  sys::MkdirAll(deep, 0777);
  sys::MkdirAll(deep, 0777);  // existing is fine
  struct stat st;
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::string f = deep + "/file.yaml";
  sys::WriteFileDurably(f, "one");
  sys::WriteFileDurably(f, "two");
  EXPECT_EQ(sys::ReadFile(f), "two");
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing but the target is left in the directory.
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(deep)) (void)e, ++n;
  EXPECT_EQ(n, 1);
  EXPECT_THROW(sys::MkdirAll(f + "/sub", 0755), std::system_error);
  EXPECT_THROW(sys::ReadFile(deep + "/missing"), std::system_error);
  std::filesystem::remove_all(root);
}

TEST(Time, LocalFormsUnderShanghai) {
  // The suite runs with TZ=Asia/Shanghai (UTC+8, no DST).
  sys::TimePoint t = sys::TimePoint(std::chrono::milliseconds(1714523400123));  // 2024-05-01 00:30:00.123 UTC
  EXPECT_EQ(sys::FormatDateTime(t), "2024-05-01 08:30:00");
  EXPECT_EQ(sys::FormatCompact(t), "20240501_083000");
  EXPECT_EQ(sys::FormatRfc3339(t), "2024-05-01T08:30:00.123+08:00");
  EXPECT_EQ(sys::FormatRfc3339(sys::TimePoint(std::chrono::seconds(1714523400))), "2024-05-01T08:30:00+08:00");
  EXPECT_EQ(sys::FormatDateTimeSec(1714656000), "2024-05-02 21:20:00");
}

TEST(Time, Parse) {
  auto a = sys::ParseRfc3339("2024-05-01T08:30:00.123+08:00");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(a->time_since_epoch()).count(), 1714523400123);
  auto z = sys::ParseRfc3339("2024-05-01T00:30:00Z");
  ASSERT_TRUE(z);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(z->time_since_epoch()).count(), 1714523400);
  for (const char* bad : {"", "2024-05-01", "2024-05-01 08:30:00", "2024-13-01T08:30:00Z", "2024-05-01T08:30:00+0800",
                          "2024-05-01T08:30:00Zjunk"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(sys::ParseRfc3339(bad));
  }
  auto l = sys::ParseLocalDateTime("2024-05-01 08:30:00.5");
  ASSERT_TRUE(l);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(l->time_since_epoch()).count(), 1714523400500);
}

// The zero time prints as year 1 everywhere, and texts a time point cannot hold are refused
// instead of wrapping around (UBSan checks the arithmetic).
TEST(Time, ZeroTimeAndTheEdgesOfTheRange) {
  EXPECT_EQ(sys::FormatDateTime(sys::kZeroTime), "0001-01-01 00:00:00");
  EXPECT_EQ(sys::FormatRfc3339(sys::kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(sys::FormatCompact(sys::kZeroTime), "00010101_000000");
  EXPECT_EQ(sys::ToLocal(sys::kZeroTime).utc_offset_sec, 0);
  // Unix seconds far outside the calendar's years print as the zero time too.
  EXPECT_EQ(sys::FormatDateTimeSec(INT64_MAX), "0001-01-01 00:00:00");
  EXPECT_EQ(sys::FormatDateTimeSec(0), "1970-01-01 08:00:00");
  EXPECT_EQ(sys::FormatDateTimeSec(-62135596800), "0001-01-01 08:05:43");  // LMT of Shanghai in year 1

  struct Case {
    const char* text;
    bool local;  // ParseLocalDateTime, else ParseRfc3339
    std::optional<sys::TimePoint> want;
  } cases[] = {
      {"0001-01-01T00:00:00Z", false, sys::kZeroTime},
      {"0001-01-01T08:00:00+08:00", false, sys::kZeroTime},
      {"0001-01-01T00:00:00.5Z", false, std::nullopt},  // not representable
      {"1677-09-21T00:12:43Z", false, std::nullopt},
      {"2262-04-12T00:00:00Z", false, std::nullopt},
      {"9999-12-31T23:59:59Z", false, std::nullopt},
      {"1677-09-22T00:00:00Z", false, sys::TimePoint(std::chrono::seconds(-9223286400))},
      {"2262-04-11T00:00:00Z", false, sys::TimePoint(std::chrono::seconds(9223286400))},
      {"1970-01-01T00:00:00Z", false, sys::TimePoint{}},
      {"0001-01-01 00:00:00", true, sys::kZeroTime},
      {"0000-00-00 00:00:00", true, sys::kZeroTime},
      {"0000-00-00 00:00:00.000", true, sys::kZeroTime},
      {"0000-00-00 00:00:00.001", true, std::nullopt},
      {"0000-00-00", true, std::nullopt},
      {"1000-01-01 00:00:00", true, std::nullopt},
      {"9999-12-31 23:59:59", true, std::nullopt},
      {"1970-01-01 08:00:00", true, sys::TimePoint{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.local ? sys::ParseLocalDateTime(c.text) : sys::ParseRfc3339(c.text), c.want);
  }
  // What parses prints back; the zero time as year 1.
  EXPECT_EQ(sys::FormatDateTime(*sys::ParseLocalDateTime("0000-00-00 00:00:00")), "0001-01-01 00:00:00");
  EXPECT_EQ(sys::FormatRfc3339(*sys::ParseRfc3339("2262-04-11T08:00:00+08:00")), "2262-04-11T08:00:00+08:00");
}

using support::ZoneScope;

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar (H. Hinnant's
// days_from_civil): the oracle the calendar forms are checked against.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Local date-times as Unix milliseconds, from the zero time to both edges of what a time
// point spans (1677-09-21T00:12:43.145Z and 2262-04-11T23:47:16.854Z) and beyond, in a zone
// with a local mean time of seconds (Shanghai before 1901: +08:05:43) and in UTC. A time point
// cannot hold the times outside that range, so a form that went through one would clamp them
// or read the zero time as the floor of a nanosecond clock (-9223372036854).
TEST(Time, LocalDateTimeMsOverEveryYear) {
  struct Case {
    const char* text;
    int y, mo, d, h, mi, s, ms;  // the wall time the text stands for
    bool in_range;               // a time point holds it (in both zones)
  };
  const Case cases[] = {
      {"0000-00-00 00:00:00", 1, 1, 1, 0, 0, 0, 0, false},  // the zero time
      {"0001-01-01 00:00:00", 1, 1, 1, 0, 0, 0, 0, false},
      {"0001-01-01 00:00:01", 1, 1, 1, 0, 0, 1, 0, false},
      {"1000-06-15 12:00:00.5", 1000, 6, 15, 12, 0, 0, 500, false},
      {"1677-09-20 23:59:59", 1677, 9, 20, 23, 59, 59, 0, false},
      {"1677-09-22 00:00:00", 1677, 9, 22, 0, 0, 0, 0, true},
      {"1900-12-31 23:59:59", 1900, 12, 31, 23, 59, 59, 0, true},
      {"1901-01-01 00:00:00", 1901, 1, 1, 0, 0, 0, 0, true},
      {"2024-05-01 08:30:00.123456", 2024, 5, 1, 8, 30, 0, 123, true},
      {"2262-04-10 23:59:59.999", 2262, 4, 10, 23, 59, 59, 999, true},
      {"2262-04-12 08:00:00", 2262, 4, 12, 8, 0, 0, 0, false},
      {"9999-12-31 23:59:59", 9999, 12, 31, 23, 59, 59, 0, false},
  };
  struct Zone {
    const char* tz;
    int64_t offset_before_1901, offset_after;  // seconds east of UTC
    int64_t zero_ms;                           // local 0001-01-01 00:00:00
  };
  const Zone zones[] = {{"Asia/Shanghai", 8 * 3600 + 5 * 60 + 43, 8 * 3600, -62135625943000},
                        {"UTC", 0, 0, -62135596800000}};
  for (const Zone& z : zones) {
    ZoneScope scope(z.tz);
    SCOPED_TRACE(z.tz);
    EXPECT_EQ(sys::LocalDateTimeMs("0000-00-00 00:00:00"), z.zero_ms);
    std::optional<int64_t> previous;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      const int64_t offset = c.y < 1901 ? z.offset_before_1901 : z.offset_after;
      const int64_t want = (DaysFromCivil(c.y, c.mo, c.d) * 86400 + c.h * 3600 + c.mi * 60 + c.s - offset) * 1000 + c.ms;
      const std::optional<int64_t> got = sys::LocalDateTimeMs(c.text);
      ASSERT_EQ(got, want);
      // One second later is 1000 ms more; the rows, in calendar order, give rising numbers.
      std::string later = c.text;
      later[18] = static_cast<char>(later[18] + (later[18] == '9' ? -9 : 1));
      if (later[18] != '0' && c.text != std::string("0000-00-00 00:00:00")) {
        EXPECT_EQ(sys::LocalDateTimeMs(later), want + 1000) << later;
      }
      if (previous && std::string(c.text) != "0001-01-01 00:00:00") {
        EXPECT_GT(*got, *previous);
      }
      previous = got;
      // Inside the range the time point's reading agrees; outside it has none.
      std::optional<sys::TimePoint> t = sys::ParseLocalDateTime(c.text);
      if (c.in_range) {
        ASSERT_TRUE(t);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(), want);
      } else if (c.y > 1) {
        EXPECT_FALSE(t);
      }
      // The RFC 3339 text of the wall time reads back to the same wall time (to the second).
      std::optional<std::string> rfc = sys::LocalDateTimeRfc3339(c.text);
      ASSERT_TRUE(rfc);
      const bool zero = c.y == 1 && c.s == 0;
      EXPECT_EQ(sys::Rfc3339LocalDateTime(*rfc), zero ? std::string("0001-01-01 00:00:00") : std::string(c.text).substr(0, 19))
          << *rfc;
    }
  }
  for (const char* bad : {"", "2024-05-01", "2024-13-01 00:00:00", "0000-00-00 00:00:00.001", "0000-00-00 00:00:00.",
                          "2024-05-01 08:30:00Z", "2024-05-01 08:30:00 junk"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(sys::LocalDateTimeMs(bad));
    EXPECT_FALSE(sys::LocalDateTimeRfc3339(bad));
  }
}

// RFC 3339 forms of local times: the zone's offset where it is whole minutes, UTC where a
// local mean time has seconds (so the text keeps the instant), the zero time as "Z".
TEST(Time, Rfc3339FormsKeepTheInstant) {
  struct Case {
    const char* tz;
    const char* wall;
    const char* rfc3339;
    const char* back;  // Rfc3339LocalDateTime of rfc3339
  };
  const Case cases[] = {
      {"Asia/Shanghai", "0000-00-00 00:00:00", "0001-01-01T00:00:00Z", "0001-01-01 00:00:00"},
      {"Asia/Shanghai", "0001-01-01 00:00:00", "0001-01-01T00:00:00Z", "0001-01-01 00:00:00"},
      {"Asia/Shanghai", "0001-01-01 00:00:01", "0000-12-31T15:54:18Z", "0001-01-01 00:00:01"},
      {"Asia/Shanghai", "1850-01-01 08:05:43.25", "1850-01-01T00:00:00.25Z", "1850-01-01 08:05:43"},
      {"Asia/Shanghai", "2024-05-01 08:30:00.120", "2024-05-01T08:30:00.12+08:00", "2024-05-01 08:30:00"},
      {"Asia/Shanghai", "2300-01-01 00:00:00", "2300-01-01T00:00:00+08:00", "2300-01-01 00:00:00"},
      {"UTC", "0001-01-01 00:00:01", "0001-01-01T00:00:01Z", "0001-01-01 00:00:01"},
      {"UTC", "1600-02-29 12:00:00", "1600-02-29T12:00:00Z", "1600-02-29 12:00:00"},
      {"UTC", "2300-01-01 00:00:00", "2300-01-01T00:00:00Z", "2300-01-01 00:00:00"},
  };
  for (const Case& c : cases) {
    ZoneScope scope(c.tz);
    SCOPED_TRACE(std::string(c.tz) + " " + c.wall);
    EXPECT_EQ(sys::LocalDateTimeRfc3339(c.wall), c.rfc3339);
    EXPECT_EQ(sys::Rfc3339LocalDateTime(c.rfc3339), c.back);
    // The instant in the text is the one the milliseconds give.
    if (std::string(c.back) != "0001-01-01 00:00:00") {
      int64_t ms = *sys::LocalDateTimeMs(c.wall);
      std::optional<sys::TimePoint> t = sys::ParseRfc3339(c.rfc3339);
      if (t) {
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(), ms);
      }
    }
  }
  // A time point in the years of Shanghai's local mean time prints in UTC, and reads back.
  ZoneScope scope("Asia/Shanghai");
  const sys::TimePoint t = *sys::ParseLocalDateTime("1850-01-01 08:05:43");
  EXPECT_EQ(sys::FormatRfc3339(t), "1850-01-01T00:00:00Z");
  EXPECT_EQ(sys::ParseRfc3339(sys::FormatRfc3339(t)), t);
  EXPECT_EQ(sys::Rfc3339LocalDateTime("not a time"), std::nullopt);
}

TEST(Clock, FakeSleeperAdvancesFakeClock) {
  sys::FakeClock clock;
  sys::FakeSleeper sleeper(&clock);
  int64_t start = clock.NowMs();
  sleeper.Sleep(std::chrono::seconds(10));
  sleeper.Sleep(std::chrono::milliseconds(500));
  EXPECT_EQ(clock.NowMs() - start, 10500);
  ASSERT_EQ(sleeper.Calls().size(), 2u);
  EXPECT_EQ(sleeper.Calls()[1], std::chrono::milliseconds(500));
}

}  // namespace

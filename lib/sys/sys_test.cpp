#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

#include "sys/clock.h"
#include "sys/crypto.h"
#include "sys/file.h"
#include "sys/time.h"

namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(sys::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(sys::Md5Hex("A.JPG"), sys::Md5Hex(std::string("A.JPG")));
  EXPECT_EQ(sys::Md5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(sys::Fnv1a32(""), 2166136261u);
  EXPECT_EQ(sys::Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(sys::Fnv1a32("foobar"), 0xbf9cf968u);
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
  sys::WriteFileAtomic(f, "one");
  sys::WriteFileAtomic(f, "two");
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

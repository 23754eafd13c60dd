// Signed resource links: what a signature accepts and refuses, and the kept key.
#include "base/links.h"
#include "service/links.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service/config.h"
#include "sys/crypto.h"
#include "sys/durable.h"
#include "sys/file.h"

namespace service {
namespace {

namespace fs = std::filesystem;

// A fixed clock reading, so expected expiries can be written out, such as kNow + 3600 for a
// one-hour signer.
constexpr int64_t kNow = 1714523400;

// The exp and sig values of a query "exp=<e>&sig=<s>".
std::pair<std::string, std::string> Parts(const std::string& query) {
  // Skips the 4 characters of "exp=" and the 5 of "&sig=": for "exp=100&sig=ab", amp is 7, which
  // gives "100" and "ab".
  size_t amp = query.find("&sig=");
  return {query.substr(4, amp - 4), query.substr(amp + 5)};
}

TEST(LinkSigner, AcceptsOnlyItsOwnPathAndTime) {
  const base::LinkSigner signer("key-1", 3600);
  // A path with multibyte UTF-8 characters, so signing must cover the path's bytes as they are.
  const std::string path = "/api/resource/红外相机数据42.zip";
  const auto [exp, sig] = Parts(signer.Query(path, kNow));
  EXPECT_EQ(exp, std::to_string(kNow + 3600));
  std::string upper = sig;
  // An upper-cased copy of the signature, which the table expects to be refused.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string changed = sig;
  // Always differs from the original at index 10: an 'a' becomes 'b', and anything else becomes
  // 'a'.
  changed[10] = changed[10] == 'a' ? 'b' : 'a';

  struct Case {
    const char* name;
    const base::LinkSigner* signer;
    std::string path, exp, sig;
    int64_t now;
    bool want;
  };
  const base::LinkSigner other_key("key-2", 3600);
  // A default-constructed signer has no key and must refuse even a well-formed signature.
  const base::LinkSigner no_key;
  // The cases "at its last second" and "a second later" show that the expiry second itself is
  // still accepted and the next one is not.
  const Case cases[] = {
      {"as issued", &signer, path, exp, sig, kNow, true},
      {"at its last second", &signer, path, exp, sig, kNow + 3600, true},
      {"a second later", &signer, path, exp, sig, kNow + 3601, false},
      {"one character changed", &signer, path, exp, changed, kNow, false},
      {"upper-case hex", &signer, path, exp, upper, kNow, false},
      {"shortened", &signer, path, exp, sig.substr(1), kNow, false},
      {"another path", &signer, "/api/resource/红外相机数据43.zip", exp, sig, kNow, false},
      {"the path with a trailing slash", &signer, path + "/", exp, sig, kNow, false},
      {"expiry moved on", &signer, path, std::to_string(kNow + 3601), sig, kNow, false},
      {"expiry with a leading zero", &signer, path, "0" + exp, sig, kNow, false},
      {"expiry with a sign", &signer, path, "+" + exp, sig, kNow, false},
      {"expiry not a number", &signer, path, "soon", sig, kNow, false},
      {"no expiry", &signer, path, "", sig, kNow, false},
      {"another key", &other_key, path, exp, sig, kNow, false},
      {"no key at all", &no_key, path, exp, sig, kNow, false},
  };
  for (const Case& c : cases) {
    // Names the failing case in the test output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.signer->Verify(c.path, c.exp, c.sig, c.now), c.want);
  }
}

TEST(LinkKey, InstancesStartingTogetherShareOneKey) {
  // Several instances on one shared media directory, all starting at the same moment, each
  // finding no key: every one must end with the same key, or links signed by one instance
  // fail on the next.
  constexpr int kInstances = 6;
  // Repeated 40 times so that at least some rounds hit truly overlapping creation.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // A random suffix keeps concurrent or leftover runs out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("ranvel_links_race_" + sys::RandomHex(6));
    fs::create_directories(dir);
    const std::string file = (dir / base::kLinkKeyFile).string();
    std::vector<std::string> keys(kInstances);
    // A start barrier: each thread counts itself in and spins until all six have arrived, so the
    // calls to LoadOrCreateLinkKey start almost together.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstances; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kInstances) std::this_thread::yield();
        keys[i] = base::LoadOrCreateLinkKey(file);
      });
    }
    for (auto& t : threads) t.join();
    // 32 random bytes as hex make 64 characters.
    EXPECT_GE(keys[0].size(), 64u);
    for (int i = 1; i < kInstances; ++i) EXPECT_EQ(keys[i], keys[0]) << i;
    // A later load returns the same key, so the file holds the key every instance returned.
    EXPECT_EQ(base::LoadOrCreateLinkKey(file), keys[0]);
    // Nothing but the key is left behind in the shared directory.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    // No temporary file from a losing writer may remain beside the key.
    EXPECT_EQ(left, std::vector<std::string>{base::kLinkKeyFile});
    fs::remove_all(dir);
  }
}

TEST(LinkKey, KeptPrivateAndStable) {
  const fs::path dir = fs::temp_directory_path() / ("ranvel_links_" + sys::RandomHex(6));
  fs::create_directories(dir);
  const std::string file = (dir / base::kLinkKeyFile).string();

  const std::string first = base::LoadOrCreateLinkKey(file);
  EXPECT_GE(first.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared; the file-type bits are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::LoadOrCreateLinkKey(file), first);  // a restart keeps its links valid

  ::chmod(file.c_str(), 0644);
  // A key file with looser permissions keeps its key, and its mode is set back to 0600.
  EXPECT_EQ(base::LoadOrCreateLinkKey(file), first);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Content too short to be a key is replaced by a new key rather than used.
  sys::WriteFileDurably(file, "short\n", 0600);  // no usable key: a new one replaces it
  const std::string fresh = base::LoadOrCreateLinkKey(file);
  EXPECT_NE(fresh, "short");
  EXPECT_GE(fresh.size(), 64u);

  // The configured key wins over the file; the configured validity is used.
  Config cfg;
  cfg.MediaPath = dir.string();
  cfg.LinkKey = "configured";
  cfg.LinkTtl = 60;
  // With a configured key and validity, links carry kNow + 60 and verify under the configured key
  // only.
  InitLinks(cfg);
  const auto [exp, sig] = Parts(base::Links().Query("/api/resource/x.zip", kNow));
  EXPECT_EQ(exp, std::to_string(kNow + 60));
  EXPECT_TRUE(base::LinkSigner("configured", 60).Verify("/api/resource/x.zip", exp, sig, kNow));
  EXPECT_FALSE(base::LinkSigner(fresh, 60).Verify("/api/resource/x.zip", exp, sig, kNow));

  cfg.LinkKey.clear();
  cfg.LinkTtl = 0;
  // With no configured key and TTL 0, the signer uses the file's key and the default validity.
  InitLinks(cfg);
  const auto [exp2, sig2] = Parts(base::Links().Query("/api/resource/x.zip", kNow));
  EXPECT_EQ(exp2, std::to_string(kNow + base::kDefaultLinkTtlSec));
  // A signer with validity 1 still accepts, so Verify checks against the expiry given in the
  // query, not against its own validity.
  EXPECT_TRUE(base::LinkSigner(fresh, 1).Verify("/api/resource/x.zip", exp2, sig2, kNow));

  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing at the end of the test.
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace service

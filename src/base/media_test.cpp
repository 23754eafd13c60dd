/*
 * Checks HashPath against its own definition and checks getTarget against a scratch cache tree,
 * including names that try to climb out of the roots with "..".
 */
#include "base/media.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sys/crypto.h"

namespace {

namespace fs = std::filesystem;

TEST(Media, HashPathUsesTheNameAsWritten) {
  EXPECT_EQ(base::HashPath("abc"), "9/00/150/abc");  // md5("abc") = 900150983cd2...
  EXPECT_NE(base::HashPath("A.JPG"), base::HashPath("a.jpg"));
  std::string h = sys::Md5Hex("A.JPG");
  EXPECT_EQ(base::HashPath("A.JPG"), h.substr(0, 1) + "/" + h.substr(1, 2) + "/" + h.substr(3, 3) + "/A.JPG");
}

TEST(Media, GetTargetStaysInsideTheRoots) {
  // A random directory name keeps concurrent runs apart; only the cache root is created, since
  // getTarget does not test zip targets for existence.
  fs::path root = fs::temp_directory_path() / ("media_" + sys::RandomHex(4));
  std::string media = (root / "media").string(), cache = (root / "cache").string();
  fs::create_directories(root / "cache");
  auto put = [&](const std::string& name) {
    fs::path p = fs::path(cache) / base::HashPath(name);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p.string();
  };
  std::string photo = put("A.JPG");
  std::string passwd = put("passwd");
  // Each case follows the last-element rule: "../../etc/passwd" becomes "passwd" and finds that
  // cached file, "../../x.zip" lands directly in the media directory, and a trailing slash still
  // leaves "A.JPG".
  struct Case {
    std::string name, path, ext;
  } cases[] = {
      {"A.JPG", photo, ".jpg"},
      {"a.jpg", "", ".jpg"},  // another hash path, nothing there
      {"../../etc/passwd", passwd, ""},
      {"../../x.zip", media + "/x.zip", ".zip"},
      {"红外相机数据42.ZIP", media + "/红外相机数据42.ZIP", ".zip"},
      {"sub/dir/A.JPG/", photo, ".jpg"},
      {"resource", "", ""},
      {"", "", ""},
      {"/", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Target t = base::getTarget(c.name, media, cache);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.ext, c.ext);
  }
  fs::remove_all(root);
}

}  // namespace

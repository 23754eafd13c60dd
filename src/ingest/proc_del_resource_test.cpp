#include "ingest/proc_del_resource.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/media.h"
#include "ingest/ingest_test_util.h"
#include "kelog/kelog.h"
#include "kelog/kelog_testing.h"

namespace {

using namespace ingest_testing;

const char* const kSuffixes[] = {"", "_200x0", "_800x0", "_800x600"};

// The five files of a resource name: the media file and four cache copies.
std::vector<fs::path> FilesOf(const ScratchTree& tree, const std::string& name) {
  std::string hp = base::HashPath(name);
  std::vector<fs::path> files{tree.Path("dst/" + hp)};
  for (const char* s : kSuffixes) files.push_back(tree.Path("cache/" + hp + s));
  return files;
}

TEST(DelMediaFile, DeletesTheFiveFilesOfTheBaseName) {
  auto capture = std::make_shared<kelog_testing::CaptureHandler>();
  kelog::Setup(capture);
  ScratchTree tree;
  const std::string dst = tree.Path("dst").string(), cache = tree.Path("cache").string();
  struct Case {
    std::string id, name;  // name: whose files go
  } cases[] = {
      {"A-B-C-00001.JPG", "A-B-C-00001.JPG"},
      {"x/../y/A-B-C-00002.JPG", "A-B-C-00002.JPG"},  // reduced to its last element
      {"/etc/A-B-C-00003.MP4/", "A-B-C-00003.MP4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    for (const fs::path& p : FilesOf(tree, c.name)) Put(p, "x");
    Put(tree.Path("cache/" + base::HashPath(c.name) + "_100x0"), "kept");  // not one of the four
    ingest::delMediaFile(c.id, dst, cache);
    for (const fs::path& p : FilesOf(tree, c.name)) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(tree.Path("cache/" + base::HashPath(c.name) + "_100x0")));
    // The log line names the media file; files already gone only repeat it.
    ingest::delMediaFile(c.id, dst, cache);
    int lines = 0;
    for (const auto& item : capture->Items()) {
      lines += item.Mesg == "删除过期资源文件:[" + dst + "/" + base::HashPath(c.name) + "]";
    }
    EXPECT_EQ(lines, 2);
  }
  // Names that are no file name touch nothing, and directories are never removed.
  Put(tree.Path("dst/keep"), "x");
  for (const char* id : {"", ".", "..", "/", "a/.."}) {
    SCOPED_TRACE(id);
    ingest::delMediaFile(id, dst, cache);
    EXPECT_TRUE(fs::exists(tree.Path("dst/keep")));
    EXPECT_TRUE(fs::exists(tree.Path("cache")));
  }
  fs::create_directories(tree.Path("dst/" + base::HashPath("dir.JPG")));
  ingest::delMediaFile("dir.JPG", dst, cache);
  EXPECT_TRUE(fs::is_directory(tree.Path("dst/" + base::HashPath("dir.JPG"))));
  kelog::Setup(nullptr);
}

TEST(DelResourceEnabled, OnlyTheExactOne) {
  EXPECT_TRUE(ingest::DelResourceEnabled("1"));
  for (const char* v : {"0", "true", "01", " 1", "1 ", "", "yes", "on"}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(ingest::DelResourceEnabled(v));
  }
}

}  // namespace

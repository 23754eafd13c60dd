/*
 * Exercises the helpers of common/file_routines.h inside a scratch directory that the fixture
 * installs as TMPDIR, with the umask fixed at 022 so that output paths and file modes are
 * predictable. Gzip builds archives with chosen header times, and the decompression tests use them
 * to check how DecompressSingleFile handles modes, times and gzip members. They also check that it
 * refuses existing names and links, stops at its size and ratio limits, and reports its errors.
 * RaisedText turns a raised kelog::Error into its message, so each case can assert on the text, or
 * on the fixed marker that comes back when nothing was raised. The remaining tests cover
 * MakePrivateDir, ReadFileToBytes, ReadAll, Exists, CopyFile, BytesToInt and sys::UuidFromSeed.
 */
#include "common/file_routines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "kelog/error.h"
#include "sys/crypto.h"
#include "sys/file.h"

namespace {

namespace fs = std::filesystem;

// One gzip member of data with the given header time (0: none).
std::string Gzip(const std::string& data, unsigned long mtime) {
  z_stream zs{};
  // Window bits of 16 + MAX_WBITS make zlib wrap the stream in a gzip header and trailer instead
  // of a zlib one, so the result is one gzip member carrying the header set below.
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The header is value-initialised, so name, comment and extra are all absent and only the time
  // and os fields are set.
  gz_header h{};
  h.time = mtime;
  h.os = 3;
  deflateSetHeader(&zs, &h);
  // deflateBound gives a worst-case size for this input, and the extra 64 bytes are slack, so a
  // single deflate call with Z_FINISH has room to finish the whole stream.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // All input and all output room are given at once, so anything other than Z_STREAM_END means the
  // buffer was too small; EXPECT_EQ records that and lets the test go on.
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer down to the bytes deflate actually wrote.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Reads a whole file as raw bytes; when the file cannot be opened the stream fails and the result
// is empty.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next line reads it; an existing file is truncated.
void Put(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// A scratch directory installed as $TMPDIR for the test's duration.
class FileRoutines : public ::testing::Test {
 protected:
  // The random suffix gives each run its own root, and its tmp subdirectory becomes TMPDIR for the
  // whole test.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("file_routines_" + sys::RandomHex(6));
    fs::create_directories(root_ / "tmp");
    // Whether TMPDIR was set is recorded apart from its value, and the value is copied at once
    // because the setenv below may invalidate the pointer getenv returned.
    const char* old = std::getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    if (old) old_tmpdir_ = old;
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    // A fixed umask of 022 makes the mode checks, such as 0777 turning into 0755 in CopyFile,
    // independent of the caller's umask.
    old_umask_ = umask(022);
  }
  void TearDown() override {
    // Restores the environment exactly: a TMPDIR that was unset before is unset again rather than
    // left set to an empty string.
    umask(old_umask_);
    if (had_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    // remove_all deletes the links that tests planted under root_ without following them, so their
    // targets outside are not removed through them.
    fs::remove_all(root_);
  }
  fs::path root_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
  mode_t old_umask_ = 0;
};

// Runs f and returns the message of the kelog::Error it raises, or the fixed marker when it
// returns normally; any other exception type passes through and fails the test.
std::string RaisedText(const std::function<void()>& f) {
  try {
    f();
  } catch (const kelog::Error& e) {
    return e.what();
  }
  return "<nothing raised>";
}

// TempDir must follow the fixture's TMPDIR, and both an empty TMPDIR and an unset one must fall
// back to /tmp.
TEST_F(FileRoutines, TempDirFollowsTmpdir) {
  EXPECT_EQ(common::TempDir(), (root_ / "tmp").string());
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(common::TempDir(), "/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(common::TempDir(), "/tmp");
}

TEST_F(FileRoutines, DecompressKeepsModeAndHeaderTime) {
  // Binary content larger than one read chunk, NULs included.
  std::string data;
  // i * 7 % 256 steps through every byte value, NUL included, before repeating, and 200000 bytes
  // repeat that cycle many times.
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>(i * 7 % 256));
  fs::path archive = root_ / "s.tar.gz";
  Put(archive, Gzip(data, 1714656000));
  // The archive gets a mode that differs from what the umask would give, so the check below shows
  // that the mode was carried over from the archive.
  ASSERT_EQ(chmod(archive.c_str(), 0640), 0);

  // The output path is dir/name, and here dir is the scratch TMPDIR.
  std::string out = common::DecompressSingleFile(archive.string(), common::TempDir(), "s");
  EXPECT_EQ(out, (root_ / "tmp" / "s").string());
  EXPECT_EQ(Slurp(out), data);
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The mtime comes from the gzip header time rather than from the time of extraction.
  EXPECT_EQ(st.st_mtime, 1714656000);
}

TEST_F(FileRoutines, DecompressReadsEveryMember) {
  fs::path archive = root_ / "m.gz";
  // Three members are concatenated, the middle one empty and without a time, so the output is only
  // right if decompression goes on past the end of the first member.
  Put(archive, Gzip("first|", 1000) + Gzip("", 0) + Gzip("second", 2000));
  std::string out = common::DecompressSingleFile(archive.string(), common::TempDir(), "m");
  EXPECT_EQ(Slurp(out), "first|second");
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000);  // the first header's time
}

TEST_F(FileRoutines, DecompressNeverOpensWhatIsAlreadyThereNorFollowsALink) {
  fs::path archive = root_ / "m.gz";
  Put(archive, Gzip("payload", 1000));
  // A stale file: left alone, the call fails.
  Put(root_ / "tmp" / "m", std::string(100, 'x'));
  // An existing output name makes the call fail with the strerror text of EEXIST, and the stale
  // bytes must stay as they were.
  EXPECT_NE(RaisedText([&] { common::DecompressSingleFile(archive.string(), common::TempDir(), "m"); })
                .find("File exists"),
            std::string::npos);
  EXPECT_EQ(Slurp(root_ / "tmp" / "m"), std::string(100, 'x'));
  // A link planted at the output's name, to a file elsewhere and to a name not there yet:
  // neither the victim nor the link's target is written.
  Put(root_ / "victim", "keep");
  // Both a link to an existing file and a dangling link must be refused, because an open with
  // O_CREAT would follow either one and write through it.
  for (const fs::path& target : {root_ / "victim", root_ / "new-file"}) {
    SCOPED_TRACE(target.string());
    // The link is removed and planted again on each round, so the second target starts from a
    // fresh name.
    fs::remove(root_ / "tmp" / "l");
    fs::create_symlink(target, root_ / "tmp" / "l");
    EXPECT_NE(RaisedText([&] { common::DecompressSingleFile(archive.string(), common::TempDir(), "l"); }),
              "<nothing raised>");
  }
  EXPECT_EQ(Slurp(root_ / "victim"), "keep");
  EXPECT_FALSE(fs::exists(root_ / "new-file"));
}

// Compressible text of n bytes that inflates at a ratio far below 200:1.
std::string Noise(size_t n) {
  std::string s;
  s.reserve(n);
  uint32_t x = 12345;
  while (s.size() < n) {
    // The unsigned 32-bit arithmetic wraps modulo 2^32, and the seed is fixed, so the text is the
    // same on every run; the higher bits are used because the low bits of such a generator repeat
    // with short periods.
    x = x * 1103515245 + 12345;
    s.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  return s;
}

TEST_F(FileRoutines, DecompressStopsAtTheSizeLimitUnderAtAndOver) {
  // The fields are max_bytes 100000, ratio_from 1 MiB and max_ratio 200, so the byte limit is what
  // trips in this test, and the noise stays under 200:1 even in the 3000000-byte case.
  const common::UnpackLimits limits{100000, 1u << 20, 200};
  struct Case {
    size_t size;
    bool refused;
  } cases[] = {{99999, false}, {100000, false}, {100001, true}, {3000000, true}};
  // 100000 bytes pass while 100001 are refused, so the limit includes its own value; the
  // 3000000-byte case checks that a far larger output is refused as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    fs::path archive = root_ / "n.gz";
    const std::string data = Noise(c.size);
    Put(archive, Gzip(data, 0));
    // The output is removed before each case, since the call refuses a name that is already there.
    fs::remove(root_ / "tmp" / "n");
    if (c.refused) {
      try {
        common::DecompressSingleFile(archive.string(), common::TempDir(), "n", limits);
        ADD_FAILURE() << "not refused";
      } catch (const common::UnpackLimitError& e) {
        EXPECT_NE(std::string(e.what()).find("more than 100000 bytes"), std::string::npos) << e.what();
      }
      EXPECT_FALSE(fs::exists(root_ / "tmp" / "n"));  // the partial output is removed
    } else {
      EXPECT_EQ(Slurp(common::DecompressSingleFile(archive.string(), common::TempDir(), "n", limits)), data);
    }
  }
}

TEST_F(FileRoutines, DecompressStopsAtTheRatioOnceTheOutputPassesItsThreshold) {
  // Zeros compress about 1000:1. Under the threshold any ratio passes; past it, 200:1 is the
  // most, whatever the size limit says.
  const uint64_t from = 256 * 1024;
  // A 1 GiB byte limit is out of reach for these inputs, so only the ratio check can refuse here.
  const common::UnpackLimits limits{uint64_t{1} << 30, from, 200};
  struct Case {
    std::string data;
    bool refused;
  } cases[] = {
      {std::string(from, '\0'), false},       // at the threshold: ratio not looked at
      {std::string(from - 1, '\0'), false},
      {std::string(from + 70000, '\0'), true},  // past it, at about 1000:1
      {Noise(from * 3), false},                 // past it at a low ratio
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    fs::path archive = root_ / "z.gz";
    Put(archive, Gzip(c.data, 0));
    fs::remove(root_ / "tmp" / "z");
    if (c.refused) {
      try {
        common::DecompressSingleFile(archive.string(), common::TempDir(), "z", limits);
        ADD_FAILURE() << "not refused";
      } catch (const common::UnpackLimitError& e) {
        EXPECT_NE(std::string(e.what()).find("more than 200 times its compressed size"), std::string::npos) << e.what();
      }
      // A ratio refusal removes the partial output, just as a size refusal does.
      EXPECT_FALSE(fs::exists(root_ / "tmp" / "z"));
    } else {
      EXPECT_EQ(Slurp(common::DecompressSingleFile(archive.string(), common::TempDir(), "z", limits)), c.data);
    }
  }
  // The defaults: 256 MiB, and 200:1 past 1 MiB.
  const common::UnpackLimits d;
  EXPECT_EQ(d.max_bytes, uint64_t{256} << 20);
  EXPECT_EQ(d.ratio_from, uint64_t{1} << 20);
  EXPECT_EQ(d.max_ratio, 200u);
}

TEST_F(FileRoutines, DecompressFailures) {
  std::string good = Gzip("payload payload payload", 1000);
  std::string corrupt_crc = good;
  // The last eight bytes of a gzip member are the CRC-32 followed by the length, so this flips
  // bits in the checksum: the data still inflates, but the check fails.
  corrupt_crc[corrupt_crc.size() - 8] ^= 0x55;
  struct Case {
    std::string label, archive_bytes, name;
    bool archive_exists;
    std::string want_prefix;
    bool output_created;
  } cases[] = {
      {"empty name", good, "", true, "target file name can not be empty", false},
      {"name with slash", good, "../escape", true, "target file name must be a single path element", false},
      {"dot-dot name", good, "..", true, "target file name must be a single path element", false},
      {"missing archive", "", "x", false, "failed to open tar file: open ", false},
      {"not gzip", "plain text, not compressed", "x", true, "gzip: invalid header", false},
      {"empty archive", "", "x", true, "gzip: invalid header", false},
      {"truncated data", good.substr(0, good.size() - 5), "x", true, "unexpected EOF", true},
      {"bad checksum", corrupt_crc, "x", true, "gzip: incorrect data check", true},
      {"trailing garbage", good + "garbage!!!", "x", true, "gzip: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh random archive name for each case means the missing-archive case cannot find a file
    // left by an earlier case.
    fs::path archive = root_ / ("a_" + sys::RandomHex(4));
    if (c.archive_exists) Put(archive, c.archive_bytes);
    // The shared output name x is cleared, so output_created reflects only the current case.
    fs::remove(root_ / "tmp" / "x");
    std::string got = RaisedText([&] { common::DecompressSingleFile(archive.string(), common::TempDir(), c.name); });
    // rfind starting at position 0 can only match at the start, so this checks that want_prefix is
    // a prefix of the message.
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << got;
    // Bad names and bad headers fail before any output exists, while errors found during inflation
    // leave the created output in place.
    EXPECT_EQ(fs::exists(root_ / "tmp" / "x"), c.output_created);
    // The ../escape name must never produce a file one level above TMPDIR.
    EXPECT_FALSE(fs::exists(root_ / "escape"));
  }
}

TEST_F(FileRoutines, MakePrivateDirMakesAnEmptyDirectoryOnlyItsOwnerEnters) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    // lstat judges a link by the link itself rather than by its target, so a planted link cannot
    // pass for a directory.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  };
  // New, with missing parents (umask 022 does not widen or narrow it).
  const fs::path fresh = root_ / "a" / "b" / "work";
  // Every missing parent is created, and the leaf ends up at 0700.
  common::MakePrivateDir(fresh.string());
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_EQ(mode(fresh), 0700u);
  // Existing, too open, holding what a crashed run left: narrowed and emptied.
  const fs::path old = root_ / "old";
  fs::create_directories(old / "sub");
  // The mode is widened past 0700, so the call has to narrow it.
  ASSERT_EQ(::chmod(old.c_str(), 0777), 0);
  Put(old / "stale", "x");
  Put(old / "sub" / "deeper", "y");
  Put(root_ / "outside", "keep");
  // A link inside the directory points outside it, which checks that emptying removes the link and
  // does not follow it.
  fs::create_symlink(root_ / "outside", old / "link");
  common::MakePrivateDir(old.string());
  EXPECT_EQ(mode(old), 0700u);
  EXPECT_TRUE(fs::is_empty(old));
  EXPECT_EQ(Slurp(root_ / "outside"), "keep");  // a link inside goes, not what it points to
  // A link or a file at the path itself is refused, and what it points to left alone.
  fs::create_directories(root_ / "target");
  Put(root_ / "target" / "f", "keep");
  fs::create_symlink(root_ / "target", root_ / "linked");
  // A link to a directory at the path itself is refused, so nothing is emptied through the link.
  EXPECT_NE(RaisedText([&] { common::MakePrivateDir((root_ / "linked").string()); }), "<nothing raised>");
  EXPECT_EQ(Slurp(root_ / "target" / "f"), "keep");
  Put(root_ / "file", "x");
  // A regular file at the path is refused as well.
  EXPECT_NE(RaisedText([&] { common::MakePrivateDir((root_ / "file").string()); }), "<nothing raised>");
}

TEST_F(FileRoutines, ReadFileToBytes) {
  // The embedded NUL and 0xff bytes check that reading neither stops at a NUL nor changes high
  // bytes.
  std::string data("a\0b\xff", 4);
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i);
  Put(root_ / "f", data);
  EXPECT_EQ(common::ReadFileToBytes((root_ / "f").string()), data);
  Put(root_ / "empty", "");
  EXPECT_EQ(common::ReadFileToBytes((root_ / "empty").string()), "");
  // The error text includes the path, which is checked here through its last element.
  EXPECT_NE(RaisedText([&] { common::ReadFileToBytes((root_ / "none").string()); }).find("/none"),
            std::string::npos);
  // A directory must raise rather than read as an empty string.
  EXPECT_NE(RaisedText([&] { common::ReadFileToBytes(root_.string()); }), "<nothing raised>");  // a directory
}

TEST_F(FileRoutines, ReadAllReadsTheRestOfAnOpenFileOrPipe) {
  std::string data(200000, 'x');
  data[0] = 'A';
  Put(root_ / "f", data);
  {
    sys::UniqueFd fd(::open((root_ / "f").c_str(), O_RDONLY));
    ASSERT_GE(fd.get(), 0);
    char first = 0;
    // One byte is consumed first, so ReadAll must read from the descriptor's current offset rather
    // than from the start.
    ASSERT_EQ(::read(fd.get(), &first, 1), 1);
    EXPECT_EQ(common::ReadAll(fd.get(), "f"), data.substr(1));
  }
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Five bytes fit in a pipe buffer, so the write does not block, and closing the write end lets
  // ReadAll see end of file.
  ASSERT_EQ(::write(p[1], "piped", 5), 5);
  ::close(p[1]);
  EXPECT_EQ(common::ReadAll(p[0], "pipe"), "piped");
  ::close(p[0]);
  // A descriptor open for writing only fails to read, with the name in the text.
  sys::UniqueFd wr(::open((root_ / "f").c_str(), O_WRONLY));
  // Reading a write-only descriptor fails with EBADF, and the message begins "read " followed by
  // the given name.
  EXPECT_NE(RaisedText([&] { common::ReadAll(wr.get(), "the-name"); }).find("read the-name: "), std::string::npos);
}

TEST_F(FileRoutines, ExistsRaisesOnAnythingButAbsence) {
  Put(root_ / "f", "x");
  // A link that points to itself makes stat fail with ELOOP, and Exists must raise on that rather
  // than report absence.
  fs::create_symlink(root_ / "loop", root_ / "loop");
  EXPECT_TRUE(common::Exists((root_ / "f").string()));
  EXPECT_TRUE(common::Exists(root_.string()));
  EXPECT_FALSE(common::Exists((root_ / "none").string()));
  EXPECT_FALSE(common::Exists((root_ / "f" / "below-a-file").string()));  // ENOTDIR
  EXPECT_NE(RaisedText([&] { common::Exists((root_ / "loop").string()); }).find("stat "), std::string::npos);
}

TEST_F(FileRoutines, CopyFileCreatesWithOpenModeAndDoesNotTruncate) {
  std::string data(70000, 'd');
  Put(root_ / "src", data);
  common::CopyFile((root_ / "src").string(), (root_ / "new").string());
  EXPECT_EQ(Slurp(root_ / "new"), data);
  struct stat st {};
  ASSERT_EQ(stat((root_ / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // 0777 reduced by the 022 umask

  Put(root_ / "short", "abc");
  Put(root_ / "long", "0123456789");
  common::CopyFile((root_ / "short").string(), (root_ / "long").string());
  // Copying 3 bytes onto a 10-byte file replaces only its front: the destination is not truncated,
  // so the tail 3456789 remains.
  EXPECT_EQ(Slurp(root_ / "long"), "abc3456789");
}

TEST_F(FileRoutines, CopyFileFailures) {
  Put(root_ / "src", "x");
  // Missing source: raised before the destination is touched.
  EXPECT_NE(RaisedText([&] { common::CopyFile((root_ / "none").string(), (root_ / "dst").string()); }),
            "<nothing raised>");
  // A source that cannot be opened must leave the destination uncreated.
  EXPECT_FALSE(fs::exists(root_ / "dst"));
  // Destination in a missing directory.
  EXPECT_NE(RaisedText([&] { common::CopyFile((root_ / "src").string(), (root_ / "no/dst").string()); })
                .find("/no/dst"),
            std::string::npos);
}

// The bytes are read little-endian, first byte least significant, so "\x34\x12" is 0x1234, and
// eight 0xff bytes read as the two's-complement int64 value -1.
TEST(BytesToInt, Lengths) {
  struct Case {
    std::string bytes;
    std::int64_t want;
  } cases[] = {
      {std::string("\x00", 1), 0},
      {"\xff", 255},
      {"\x34\x12", 0x1234},
      {"\xff\xff", 65535},
      {std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0x0807060504030201},
      {std::string("\x01\x00\x00\x00\x00\x00\x00\x00\xee\xee", 10), 1},  // only the first eight count
      {"\xff\xff\xff\xff\xff\xff\xff\xff", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(common::BytesToInt(c.bytes), c.want);
  }
  for (size_t n : {0, 3, 4, 7}) {
    SCOPED_TRACE(n);
    // Lengths 0, 3, 4 and 7 raise, while the cases above read lengths 1, 2, 8 and 10.
    EXPECT_THROW(common::BytesToInt(std::string(n, '\x01')), kelog::Error);
  }
}

// Ids derived from input: UUID-shaped whatever the hash bits, the same for the same seed, and
// apart for seeds that differ in one byte or only in where a separator falls.
TEST(UuidFromSeed, ShapeAndStability) {
  // The empty seed and a single NUL byte must give different ids too, as must a\n10 and a1\n0,
  // which hold the same characters with the separator moved.
  const std::string seeds[] = {"", "a", "b", "a\n1", "a\n10", "a1\n0", std::string(1000, 'x'), std::string("\0", 1)};
  std::set<std::string> seen;
  for (const std::string& seed : seeds) {
    SCOPED_TRACE(seed.size());
    std::string id = sys::UuidFromSeed(seed);
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t i = 0; i < id.size(); ++i) {
      // Dashes at 8, 13, 18 and 23 give the 8-4-4-4-12 grouping, and every other character is a
      // lower-case hex digit.
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      EXPECT_TRUE(dash ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i]))
          << id;
    }
    // Position 14 is the UUID version digit, fixed at 4.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_EQ(sys::UuidFromSeed(seed), id);
    // insert reports false for a repeat, so each seed must yield an id that no other seed
    // produced.
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  // Every variant digit shows up over a few hundred seeds, so none is mapped outside [89ab].
  std::set<char> variants;
  // Position 19 is the UUID variant digit.
  for (int i = 0; i < 400; ++i) variants.insert(sys::UuidFromSeed(std::to_string(i))[19]);
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

}  // namespace

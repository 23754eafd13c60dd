/*
 * Tests for ParseMultipartForm on bodies built from small helpers: well-formed forms, file part
 * headers, Go's error messages, the memory budget, the part and header limits, spilling large
 * files to temporary files, and random mutations. A fixture points TMPDIR at a fresh directory for
 * each test. That lets every test list each temporary file the parser made and check that
 * destroying or moving a form removes them. MakeRequest builds a POST to /upload with an optional
 * query and, by default, a multipart Content-Type with boundary XyZ.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "http/form.h"
#include "http/message.h"
#include "sys/file.h"

namespace http {
namespace {

using namespace std::string_literals;

// The max_memory most tests pass, 10'485'760 bytes, large enough that no small file spills.
constexpr int64_t kTenMiB = int64_t{10} << 20;
// With boundary XyZ the delimiter lines are --XyZ and the final one is --XyZ--.
const std::string kContentType = "multipart/form-data; boundary=XyZ";

std::string Disposition(const std::string& name) {
  return "Content-Disposition: form-data; name=\"" + name + "\"\r\n";
}
std::string FileDisposition(const std::string& name, const std::string& filename) {
  return "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\"\r\n";
}
// One part: boundary line, header lines (each ending in CRLF), blank line, content, CRLF.
std::string Part(const std::string& header, const std::string& content) {
  // The trailing CRLF belongs to the delimiter before the next boundary, so the part's content is
  // exactly the given string.
  return "--XyZ\r\n" + header + "\r\n" + content + "\r\n";
}
const std::string kEnd = "--XyZ--\r\n";

// An empty content_type leaves the header out entirely, for the "no content type" case. A query
// goes into the target, where ParseForm reads it.
Request MakeRequest(std::string body, std::string content_type = kContentType, std::string query = "") {
  Request r;
  r.method = "POST";
  r.SetTarget(query.empty() ? "/upload" : "/upload?" + query);
  if (!content_type.empty()) r.header.Add("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// A comparable summary of a file part, built by InMemoryFiles only for parts held in memory.
struct File {
  std::string field, filename, content;
  bool operator==(const File&) const = default;
};

std::vector<File> InMemoryFiles(const MultipartForm& form) {
  std::vector<File> out;
  for (const FilePart& f : form.files) {
    // These expectations cover in-memory files only, so a spilled part is a failure, and the
    // recorded size must match the bytes held.
    EXPECT_TRUE(f.temp_path.empty()) << f.field;
    EXPECT_EQ(f.size, static_cast<int64_t>(f.data.size())) << f.field;
    out.push_back({f.field, f.filename, f.data});
  }
  return out;
}

// Points TMPDIR at a directory of its own, so that tests see every temporary file made.
class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/multipart_test.XXXXXX";
    // mkdtemp replaces the XXXXXX of tmpl in place, so tmpl then names the created directory.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Remembers whether TMPDIR was set at all, because TearDown restores an unset variable
    // differently from a set one.
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? old : "";
    had_tmpdir_ = old != nullptr;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // Removes files a failing test left behind so that rmdir finds the directory empty.
    for (const auto& f : TempFiles()) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }
  // Full paths of the directory's entries other than . and ..; empty if the directory cannot be
  // opened.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir_.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(dir_ + "/" + n);
    }
    ::closedir(d);
    return out;
  }
  std::string dir_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_F(MultipartTest, ParsesWellFormedBodies) {
  struct Case {
    std::string name, body, query;
    Values values;
    std::vector<File> files;
  };
  std::string many_headers;
  // 9999 lines plus the Content-Disposition line make 10000, the most lines one part's header may
  // have; the error case adds one more.
  for (int i = 0; i < 9999; ++i) many_headers += "X-H: 1\r\n";
  // In the bare-LF case the first boundary line ends in \n, so the whole body is read with \n line
  // ends and the \r before --XyZ-- stays in b's value. Look-alikes such as --XyZa or --XyZ- stay
  // content, because a boundary must be followed by --, a blank or a line end. Backslash names are
  // kept whole, since only / separates a base name.
  const std::vector<Case> cases = {
      {"fields and a file",
       Part(Disposition("a"), "1") + Part(Disposition("b"), "two\r\nlines") +
           Part(FileDisposition("f", "x.txt") + "Content-Type: text/plain\r\n", "file body") + kEnd,
       "",
       {{"a", {"1"}}, {"b", {"two\r\nlines"}}},
       {{"f", "x.txt", "file body"}}},
      {"duplicate names keep their order",
       Part(Disposition("a"), "1") + Part(FileDisposition("f", "1.txt"), "x") + Part(Disposition("a"), "2") +
           Part(FileDisposition("f", "2.txt"), "y") + kEnd,
       "",
       {{"a", {"1", "2"}}},
       {{"f", "1.txt", "x"}, {"f", "2.txt", "y"}}},
      {"parts without a usable name are skipped",
       Part("Content-Disposition: form-data\r\n", "no name") +
           Part("Content-Disposition: attachment; name=\"x\"\r\n", "not form-data") +
           Part("Content-Type: text/plain\r\n", "no disposition") + Part(Disposition(""), "empty name") +
           Part("Content-Disposition: form-data; name=\"y\"; junk\r\n", "bad parameters") +
           Part("Content-Disposition : form-data; name=\"z\"\r\n", "blank before the colon") +
           Part(Disposition("ok"), "1") + kEnd,
       "",
       {{"ok", {"1"}}},
       {}},
      {"preamble, blanks after the boundary and epilogue",
       "preamble line\r\n\r\n--XyZ \t\r\n" + Disposition("a") + "\r\n1\r\n--XyZ--\r\nepilogue\r\n--XyZ\r\n", "",
       {{"a", {"1"}}},
       {}},
      {"a preamble line that just fits the read buffer",
       std::string(4095, 'p') + "\n" + Part(Disposition("a"), "1") + kEnd, "", {{"a", {"1"}}}, {}},
      {"bare LF line ends",
       "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nv1\n--XyZ\nContent-Disposition: form-data; "
       "name=\"b\"\n\nv2\r\n--XyZ--\n",
       "",
       {{"a", {"v1"}}, {"b", {"v2\r"}}},
       {}},
      {"boundary look-alikes stay content",
       Part(Disposition("a"), "x--XyZ\r\n--XyZa\r\n--XyZ-\r\n-XyZ\r\n--XyZ-x") + kEnd, "",
       {{"a", {"x--XyZ\r\n--XyZa\r\n--XyZ-\r\n-XyZ\r\n--XyZ-x"}}},
       {}},
      {"final boundary without line end", Part(Disposition("a"), "1") + "--XyZ--  ", "", {{"a", {"1"}}}, {}},
      {"empty values, with and without a line end before the boundary",
       Part(Disposition("e"), "") + "--XyZ\r\n" + Disposition("a") + "\r\n--XyZ\r\n" + Disposition("b") +
           "\r\nv\r\n--XyZ--",
       "",
       {{"e", {""}}, {"a", {""}}, {"b", {"v"}}},
       {}},
      {"binary content", Part(FileDisposition("bin", "b.dat"), "\0\xff\xfe\r\n\r\x00--"s) + kEnd, "", {},
       {{"bin", "b.dat", "\0\xff\xfe\r\n\r\x00--"s}}},
      {"file names reduced to their base name",
       Part(FileDisposition("f", "../../etc/passwd"), "1") + Part(FileDisposition("f", "dir/"), "2") +
           Part(FileDisposition("f", "/"), "3") + Part(FileDisposition("f", "C:\\\\a\\\\b.txt"), "4") + kEnd,
       "",
       {},
       {{"f", "passwd", "1"}, {"f", "dir", "2"}, {"f", "/", "3"}, {"f", "C:\\a\\b.txt", "4"}}},
      {"encoded file name",
       Part("Content-Disposition: form-data; name=\"f\"; filename*=UTF-8''%e6%96%87.txt\r\n", "x") + kEnd, "",
       {},
       {{"f", "\xe6\x96\x87.txt", "x"}}},
      {"folded and lower-case header lines",
       "--XyZ\r\ncontent-disposition: form-data;\r\n \tname=\"folded\"\r\n\r\nv\r\n" + kEnd, "",
       {{"folded", {"v"}}},
       {}},
      {"the most header lines a part may have", Part(Disposition("a") + many_headers, "1") + kEnd, "",
       {{"a", {"1"}}},
       {}},
      {"a body ending inside a part header ends the form",
       Part(Disposition("a"), "1") + "--XyZ\r\n" + Disposition("b"), "", {{"a", {"1"}}}, {}},
      {"query values come first", Part(Disposition("a"), "b") + kEnd, "a=q&z=1",
       {{"a", {"q", "b"}}, {"z", {"1"}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // A FormError is caught so that it fails only its own case, with its message, and the loop
      // goes on.
      const MultipartForm form = ParseMultipartForm(MakeRequest(c.body, kContentType, c.query), kTenMiB);
      EXPECT_EQ(form.values, c.values);
      EXPECT_EQ(InMemoryFiles(form), c.files);
    } catch (const FormError& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // No content here exceeds the 10 MiB budget, so no case may have made a temporary file.
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(MultipartTest, FilePartKeepsItsHeader) {
  // The folded Content-Disposition line is joined with one space, keys are canonicalised, values
  // lose surrounding blanks, and both X-Extra lines are kept in order.
  const std::string body = "--XyZ\r\ncontent-disposition: form-data; name=\"f\";\r\n filename=\"a.txt\"\r\n"
                           "content-TYPE: text/plain\r\nX-Extra:   padded \t\r\nx-extra: second\r\n\r\ndata\r\n" + kEnd;
  const MultipartForm form = ParseMultipartForm(MakeRequest(body), kTenMiB);
  ASSERT_EQ(form.files.size(), 1u);
  const FilePart& f = form.files[0];
  EXPECT_EQ(f.filename, "a.txt");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Disposition", "form-data; name=\"f\"; filename=\"a.txt\""},
      {"Content-Type", "text/plain"},
      {"X-Extra", "padded"},
      {"X-Extra", "second"},
  };
  EXPECT_EQ(f.header.All(), want);
}

TEST_F(MultipartTest, ReportsMalformedBodiesAsGo) {
  struct Case {
    std::string name, content_type, body;
    std::string error;
  };
  const std::string kTooLarge = "multipart: message too large";
  std::string too_many_headers;
  // Together with the Content-Disposition line this makes 10001 header lines, one over the limit.
  for (int i = 0; i < 10000; ++i) too_many_headers += "X-H: 1\r\n";
  // "nameless part cut short" reports NextPart: EOF rather than unexpected EOF: a part without a
  // name is skipped unread, and the next boundary search then hits the end of the body. A
  // 4096-byte preamble line leaves no room for its \n in the 4096-byte line buffer. A long line
  // starting with a blank is read with an 80-byte limit and so is reported as too large.
  const std::vector<Case> cases = {
      {"empty body", kContentType, "", "multipart: NextPart: EOF"},
      {"only a preamble", kContentType, "hello\r\n", "multipart: NextPart: EOF"},
      {"no final boundary", kContentType, Part(Disposition("a"), "1"), "unexpected EOF"},
      {"value cut short", kContentType, "--XyZ\r\n" + Disposition("a") + "\r\nabc", "unexpected EOF"},
      {"file cut short", kContentType, "--XyZ\r\n" + FileDisposition("f", "x") + "\r\nabc", "unexpected EOF"},
      {"nameless part cut short", kContentType, "--XyZ\r\nContent-Type: x\r\n\r\nabc", "multipart: NextPart: EOF"},
      {"final boundary cut short", kContentType, Part(Disposition("a"), "1") + "--XyZ-", "unexpected EOF"},
      {"no line end before the boundary", kContentType, "--XyZ\r\n" + Disposition("a") + "\r\nabc--XyZ--",
       "unexpected EOF"},
      {"garbage on a boundary line", kContentType, Part(Disposition("a"), "1") + "--XyZ junk\r\n",
       "multipart: expecting a new Part; got line \"--XyZ junk\\r\\n\""},
      {"garbage after a final boundary mark", kContentType,
       "--XyZ\r\n" + Disposition("a") + "\r\n--XyZ--junk\r\n",
       "multipart: unexpected line in Next(): \"--XyZ--junk\\r\\n\""},
      {"empty boundary", "multipart/form-data; boundary=\"\"", "x", "multipart: boundary is empty"},
      {"preamble line longer than the read buffer", kContentType,
       std::string(4096, 'p') + "\n" + Part(Disposition("a"), "1") + kEnd, "multipart: NextPart: bufio: buffer full"},
      {"header line without colon", kContentType, "--XyZ\r\nNoColonHere\r\n\r\nv\r\n" + kEnd,
       "malformed MIME header: missing colon: \"NoColonHere\""},
      {"header starting with a blank", kContentType, "--XyZ\r\n " + Disposition("a") + "\r\nv\r\n" + kEnd,
       "malformed MIME header initial line: \" Content-Disposition: form-data; name=\\\"a\\\"\""},
      {"long header line starting with a blank", kContentType, "--XyZ\r\n " + std::string(100, 'x') + "\r\n",
       kTooLarge},
      {"bad header name", kContentType, "--XyZ\r\nBad{Key}: v\r\n\r\n", "malformed MIME header line: \"Bad{Key}: v\""},
      {"control byte in a header value", kContentType, "--XyZ\r\nX-A: a\x01" "b\r\n\r\n",
       "malformed MIME header line: \"X-A: a\\x01b\""},
      {"NUL in a header value", kContentType, "--XyZ\r\nX-A: a\0b\r\n\r\n"s,
       "malformed MIME header line: \"X-A: a\\x00b\""},
      {"too many header lines", kContentType, Part(Disposition("a") + too_many_headers, "1") + kEnd, kTooLarge},
      {"not multipart", "text/plain", kEnd, "request Content-Type isn't multipart/form-data"},
      {"no content type", "", kEnd, "request Content-Type isn't multipart/form-data"},
      {"mixed is not form-data", "multipart/mixed; boundary=XyZ", kEnd,
       "request Content-Type isn't multipart/form-data"},
      {"bad content type parameter", kContentType + "; junk", kEnd, "request Content-Type isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", kEnd, "no multipart boundary param in Content-Type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Each request carries the query q=1, which every error, even one raised before the body is
      // read, must return as its partial values.
      ParseMultipartForm(MakeRequest(c.body, c.content_type, "q=1"), kTenMiB);
      ADD_FAILURE() << "no error";
    } catch (const FormError& e) {
      EXPECT_EQ(e.what(), c.error);
      // What Go leaves in Request.Form then: the query values.
      EXPECT_EQ(e.Partial(), (Values{{"q", {"1"}}}));
    }
  }
  // No case gets as far as writing a file, so none may remain.
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(MultipartTest, ValuesGetTheBudgetPlusTenMebibytes) {
  // With no budget of its own a form still takes 10 MiB of values, less the accounting
  // of 200 bytes and the name per value.
  const int64_t kAllowed = kTenMiB - 200 - 1;
  const Request fits = MakeRequest(Part(Disposition("a"), std::string(kAllowed, 'v')) + kEnd);
  EXPECT_EQ(ParseMultipartForm(fits, 0).values.at("a")[0].size(), static_cast<size_t>(kAllowed));

  // One byte more is over what remains.
  const Request over = MakeRequest(Part(Disposition("a"), std::string(kAllowed + 1, 'v')) + kEnd);
  try {
    ParseMultipartForm(over, 0);
    ADD_FAILURE() << "no error";
  } catch (const FormError& e) {
    EXPECT_STREQ(e.what(), "multipart: message too large");
  }

  // A header line over the 10 MiB allowance fails while the header is read, before any content is
  // judged.
  const Request big_header = MakeRequest(Part(Disposition("a") + "X-Big: " + std::string(kTenMiB, 'h') + "\r\n", "") + kEnd);
  try {
    ParseMultipartForm(big_header, 0);
    ADD_FAILURE() << "no error";
  } catch (const FormError& e) {
    EXPECT_STREQ(e.what(), "multipart: message too large");
  }
}

TEST_F(MultipartTest, AtMostAThousandParts) {
  std::string body;
  // Exactly 1000 parts are accepted.
  for (int i = 0; i < 1000; ++i) body += Part(Disposition("a"), "1");
  EXPECT_EQ(ParseMultipartForm(MakeRequest(body + kEnd), kTenMiB).values.at("a").size(), 1000u);
  // Parts without a name count too.
  body += Part("Content-Type: text/plain\r\n", "");
  try {
    // The 1001st part is refused although it has no name, because parts are counted before their
    // disposition is checked.
    ParseMultipartForm(MakeRequest(body + kEnd), kTenMiB);
    ADD_FAILURE() << "no error";
  } catch (const FormError& e) {
    EXPECT_STREQ(e.what(), "multipart: message too large");
  }
}

// Content cycling through 23 letters, so a block shifted by a power-of-two offset would not
// compare equal.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST_F(MultipartTest, FileOverTheBudgetSpillsToATemporaryFile) {
  // One byte over the 10 MiB budget: a file is spilled when its size exceeds the remaining file
  // budget, so its data stays empty.
  const std::string big = Pattern(kTenMiB + 1);
  const Request r = MakeRequest(Part(Disposition("v"), "1") + Part(FileDisposition("f", "big.bin"), big) + kEnd);
  {
    const MultipartForm form = ParseMultipartForm(r, kTenMiB);
    EXPECT_EQ(form.values, (Values{{"v", {"1"}}}));
    ASSERT_EQ(form.files.size(), 1u);
    const FilePart& f = form.files[0];
    EXPECT_EQ(f.field, "f");
    EXPECT_EQ(f.filename, "big.bin");
    EXPECT_EQ(f.size, kTenMiB + 1);
    EXPECT_TRUE(f.data.empty());
    // The directory holds exactly one file, the one this part names.
    ASSERT_EQ(TempFiles(), std::vector<std::string>{f.temp_path});
    EXPECT_TRUE(sys::ReadFile(f.temp_path) == big);
  }
  // The form's destructor at the end of the block removed its file.
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(MultipartTest, FileThatFitsStaysInMemory) {
  // A size equal to the budget is not over it, so it stays in memory.
  const std::string fits = Pattern(kTenMiB);
  const MultipartForm form = ParseMultipartForm(MakeRequest(Part(FileDisposition("f", "a"), fits) + kEnd), kTenMiB);
  ASSERT_EQ(form.files.size(), 1u);
  EXPECT_TRUE(form.files[0].temp_path.empty());
  EXPECT_TRUE(form.files[0].data == fits);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(MultipartTest, LaterFilesGetWhatEarlierFilesLeftOfTheBudget) {
  const std::string six = Pattern(6 << 20);
  // The first 6 MiB file fits and leaves 4 MiB of file budget. The second 6 MiB exceeds that and
  // spills. "small" still fits in what is left.
  const MultipartForm form = ParseMultipartForm(
      MakeRequest(Part(FileDisposition("f", "1"), six) + Part(FileDisposition("f", "2"), six) +
                  Part(FileDisposition("f", "3"), "small") + kEnd),
      kTenMiB);
  ASSERT_EQ(form.files.size(), 3u);
  EXPECT_TRUE(form.files[0].temp_path.empty());
  EXPECT_FALSE(form.files[1].temp_path.empty());
  EXPECT_EQ(form.files[1].size, 6 << 20);
  EXPECT_EQ(form.files[2].data, "small");
  EXPECT_EQ(TempFiles().size(), 1u);
}

TEST_F(MultipartTest, NoTemporaryFileOutlivesAFailure) {
  const std::string big = Pattern(1000);
  struct Case {
    std::string name, body, query, error;
  };
  // With a 10-byte budget each 1000-byte file spills. Each failure must remove the files already
  // written: a truncated spilled file is owned by the form before the error is thrown, and the
  // query error is raised after the whole form was built.
  const std::vector<Case> cases = {
      {"spilled file cut short", Part(FileDisposition("f", "a"), big) + Part(FileDisposition("g", "b"), big), "",
       "unexpected EOF"},
      {"bad part after a spilled file", Part(FileDisposition("f", "a"), big) + "--XyZ\r\nNoColon\r\n\r\n", "",
       "malformed MIME header: missing colon: \"NoColon\""},
      {"bad query after a good body", Part(FileDisposition("f", "a"), big) + Part(Disposition("v"), "1") + kEnd,
       "x=%zz&q=1", "invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParseMultipartForm(MakeRequest(c.body, kContentType, c.query), 10);
      ADD_FAILURE() << "no error";
    } catch (const FormError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // Checked after each case, so a leftover file is traced to its case.
    EXPECT_TRUE(TempFiles().empty());
  }
  // The query error comes with every value the form had.
  try {
    ParseMultipartForm(MakeRequest(cases[2].body, kContentType, cases[2].query), 10);
  } catch (const FormError& e) {
    // The query's valid pair q comes first, then the body's value v; the undecodable pair x is
    // absent.
    EXPECT_EQ(e.Partial(), (Values{{"q", {"1"}}, {"v", {"1"}}}));
  }
}

TEST_F(MultipartTest, MovingAFormMovesItsFiles) {
  const Request r = MakeRequest(Part(FileDisposition("f", "a"), Pattern(100)) + kEnd);
  MultipartForm kept;
  {
    // A 100-byte file over a 10-byte budget spills, giving one file to track.
    MultipartForm first = ParseMultipartForm(r, 10);
    ASSERT_EQ(TempFiles().size(), 1u);
    // The moved-from form's lists are emptied, so its destructor must not remove the file that
    // kept now owns.
    kept = std::move(first);
  }
  ASSERT_EQ(TempFiles().size(), 1u);
  const std::string path = kept.files.at(0).temp_path;
  EXPECT_EQ(TempFiles()[0], path);

  MultipartForm other = ParseMultipartForm(r, 10);
  ASSERT_EQ(TempFiles().size(), 2u);
  kept = std::move(other);  // the file kept held so far goes
  ASSERT_EQ(TempFiles().size(), 1u);
  EXPECT_NE(TempFiles()[0], path);
  // Move construction transfers the file, and the emptied kept removes nothing.
  MultipartForm last(std::move(kept));
  EXPECT_EQ(TempFiles().size(), 1u);
}

// Random mutations of valid bodies: the parser must never crash, read outside the body
// (run under ASan), throw anything but FormError, or leave a temporary file behind.
TEST_F(MultipartTest, SurvivesMutatedBodies) {
  // Seeds cover RFC 2231 encoded and continued parameters, \n line ends after a preamble, an empty
  // value, and binary file content containing NUL.
  const std::vector<std::string> seeds = {
      Part(Disposition("a"), "1") + Part(FileDisposition("f", "x.txt") + "Content-Type: text/plain\r\n", "abcdefgh") +
          Part("Content-Disposition: form-data; name*=UTF-8''%41; filename*0=\"p\"; filename*1=\"q\"\r\n", "zz") + kEnd,
      "pre\r\n--XyZ\nContent-Disposition: form-data; name=\"b\"\n\nv\n--XyZ\ncontent-disposition: form-data;\n "
      "name=\"c\"\n\n\n--XyZ--\n",
      "--XyZ\r\n" + Disposition("e") + "\r\n--XyZ\r\n" + FileDisposition("g", "../y") + "\r\n\0\xff--XyZ\r\n"s + kEnd,
  };
  // Boundary pieces, header punctuation, and NUL and 0xff bytes, inserted to reach the parser's
  // branches more often than random bytes would.
  const std::vector<std::string> snippets = {"\r\n", "\n", "--XyZ", "--XyZ--", "\r\n--XyZ\r\n", "\r\n--XyZ--", ":",
                                             " ", "\"", ";", "name=", Disposition("n"), "filename=\"f\"", "\0"s, "\xff"};
  // A fixed seed makes every run mutate the bodies alike, so a failure can be repeated.
  std::mt19937 rng(20240501);
  // Returns 0 for n == 0, which keeps an empty body from causing a modulo by zero.
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  int parsed = 0, failed = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string body = seeds[pick(seeds.size())];
    const int ops = 1 + static_cast<int>(pick(4));
    for (int k = 0; k < ops; ++k) {
      const size_t at = pick(body.size() + 1);
      // Flip one bit, insert a random byte, erase up to 15 bytes, truncate, insert a snippet, or
      // copy up to 63 bytes of the body elsewhere in it.
      switch (pick(6)) {
        case 0:
          if (!body.empty()) body[pick(body.size())] ^= static_cast<char>(1 << pick(8));
          break;
        case 1: body.insert(at, 1, static_cast<char>(rng())); break;
        case 2: body.erase(at, pick(16)); break;
        case 3: body.resize(at); break;
        case 4: body.insert(at, snippets[pick(snippets.size())]); break;
        case 5: body.insert(at, body.substr(pick(body.size() + 1), pick(64))); break;
      }
    }
    // One body in eight is read with boundary X. --X is a prefix of every --XyZ line, so those
    // lines become look-alikes followed by y.
    const std::string content_type = pick(8) == 0 ? "multipart/form-data; boundary=\"X\"" : kContentType;
    // Budgets of 0 and 4 make every file part longer than the budget spill, exercising the
    // temporary-file path.
    const int64_t budget = std::vector<int64_t>{0, 4, 64, kTenMiB}[pick(4)];
    SCOPED_TRACE(Quote(body));
    try {
      const MultipartForm form = ParseMultipartForm(MakeRequest(body, content_type), budget);
      // Each value and file is a copy of a separate slice of the body, so together their sizes
      // cannot exceed its length.
      size_t total = 0;
      for (const auto& [name, list] : form.values) {
        for (const auto& v : list) total += v.size();
      }
      for (const FilePart& f : form.files) {
        if (f.temp_path.empty()) {
          EXPECT_EQ(f.size, static_cast<int64_t>(f.data.size()));
        } else {
          struct stat st {};
          // A spilled file must exist on disk with the size the part recorded.
          ASSERT_EQ(::stat(f.temp_path.c_str(), &st), 0);
          EXPECT_EQ(st.st_size, f.size);
        }
        total += static_cast<size_t>(f.size);
      }
      EXPECT_LE(total, body.size());
      ++parsed;
    } catch (const FormError&) {
      ++failed;
    }
    // The form is destroyed at the end of the try block, so no temporary file may remain after
    // either outcome.
    ASSERT_TRUE(TempFiles().empty());
  }
  // The mutations must exercise both outcomes, or the loop proves little.
  EXPECT_GT(parsed, 400);
  EXPECT_GT(failed, 400);
}

}  // namespace
}  // namespace http

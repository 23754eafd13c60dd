// Records: rendering, pairs, substitution, the layout, and the logging calls.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <complex>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "kelog/base.h"
#include "kelog/bind.h"
#include "kelog/item.h"
#include "kelog/kelog_testing.h"

namespace {

using kelog::Attrs;
using kelog::Bytes;
using kelog::KV;
using kelog::LogItem;
using kelog::Value;
using kelog_testing::AttrBlock;
using kelog_testing::CaptureHandler;
using kelog_testing::Flushed;

// 2024-05-01 08:30:00.123 in Asia/Shanghai.
const sys::TimePoint kWhen{std::chrono::milliseconds(1714523400123LL)};

// Every test item is stamped with the fixed kWhen so expected records can spell out the timestamp.
// The pairs go through BindPairs, the same binder that Substitute's tests use.
LogItem ItemOf(std::string mesg, const KV& kv) {
  Attrs a;
  kelog::BindPairs(kv, &a);
  return LogItem(kWhen, std::move(mesg), std::move(a));
}

// The written form of one value, as the attribute "v".
std::string Written(const Value& v) {
  // The value is bound under the name "v". The test then takes the attribute block, whose first
  // line starts with the lead below when v was written.
  std::string block = AttrBlock(ItemOf("m", {"v", v}));
  const std::string lead = "  v: ";
  // If the block does not start with the lead, the whole block is returned inside a marker, so a
  // failing comparison shows what was actually written.
  return block.rfind(lead, 0) == 0 ? block.substr(lead.size()) : "<no attribute: " + block + ">";
}

// Matches text against a pattern where '#' stands for one decimal digit, '%' for one or more
// lowercase hex digits, '*' for any run of characters, and every other byte for itself.
bool Like(std::string_view text, std::string_view pat) {
  // An empty pattern matches only empty text. This is the base case every branch below recurses
  // into.
  if (pat.empty()) return text.empty();
  char p = pat[0];
  if (p == '*') {
    // '*' tries every split point, from consuming nothing up to the whole remaining text, so it
    // also matches an empty run.
    for (size_t i = 0; i <= text.size(); ++i)
      if (Like(text.substr(i), pat.substr(1))) return true;
    return false;
  }
  if (text.empty()) return false;
  char c = text[0];
  if (p == '#') return c >= '0' && c <= '9' && Like(text.substr(1), pat.substr(1));
  if (p == '%') {
    size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || (text[n] >= 'a' && text[n] <= 'f'))) ++n;
    // '%' first measures the longest run of lowercase hex digits, then tries the rest of the
    // pattern after each shorter prefix. Because k stops at 1, at least one digit is required:
    // "0x%" fails against "0x".
    for (size_t k = n; k >= 1; --k)
      if (Like(text.substr(k), pat.substr(1))) return true;
    return false;
  }
  // Every other pattern byte matches only itself, case-sensitively.
  return c == p && Like(text.substr(1), pat.substr(1));
}

struct Plain {
  int x;
};
struct Printable {
  int x;
};
std::ostream& operator<<(std::ostream& os, const Printable& p) { return os << "P(" << p.x << ")"; }
enum class Color { kRed = 3 };

TEST(LayoutTest, RecordByteForByte) {
  Attrs a;
  a["b"] = std::string("x");
  a["a"] = kelog::Lines{{"l1", "l2"}};
  a["callstack"] = kelog::Lines{{"(f.cpp:1) g()", "(f.cpp:2) h()"}};
  a["c"] = Bytes("hi\n");
  a["!BADKEY"] = kelog::Raw{Value(5)};
  a["B"] = std::string("upper");
  LogItem item(kWhen, "msg", a);
  // The expected record shows the layout rules. Attributes are ordered by name bytes ("!BADKEY"
  // before "B" before "a"). Lines become an indented block after "|". Bytes become a hex dump.
  // "callstack" comes last as a list, whatever its name order.
  EXPECT_EQ(Flushed(item),
            "- 20240501_083000.123+0800: msg\n"
            "  !BADKEY: \n"
            "  B: upper\n"
            "  a: |\n"
            "    l1\n"
            "    l2\n"
            "  b: x\n"
            "  c: |\n"
            "    00000000  68 69 0a                                          |hi.|\n"
            "  callstack:\n"
            "  - (f.cpp:1) g()\n"
            "  - (f.cpp:2) h()\n");
}

TEST(LayoutTest, MessageLines) {
  struct Case {
    const char* mesg;
    const char* want;
  } cases[] = {
      {"one line\n", "- 20240501_083000.123+0800: one line\n"},
      {"first\r\nsecond\n", "- 20240501_083000.123+0800: |\n  first\n  second\n"},
      {"a\rb\n\nc", "- 20240501_083000.123+0800: |\n  a\n  b\n  \n  c\n"},
      {"", "- 20240501_083000.123+0800: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mesg);
    EXPECT_EQ(Flushed(LogItem(kWhen, c.mesg, {})), c.want);
  }
}

TEST(LayoutTest, UtcOffsetIsWrittenAsZ) {
  const char* prev = getenv("TZ");
  // The old value is copied because the string getenv returned may not survive the setenv calls
  // below.
  std::string old = prev ? prev : "";
  setenv("TZ", "UTC", 1);
  // tzset makes the C library reread TZ. Without it the stamp could still use the zone that was
  // loaded earlier.
  tzset();
  std::string stamp = kelog::FormatStamp(kWhen);
  // TZ is restored before the check, so other tests keep their zone even when the expectation
  // fails.
  if (prev) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(stamp, "20240501_003000.123Z");
}

// A writer that fails on its n-th write (counting from 0).
class FailingWriter : public kelog::Writer {
 public:
  explicit FailingWriter(int fail_at) : fail_at_(fail_at) {}
  std::error_code Write(std::string_view data) override {
    // writes_ is counted before the comparison, so the failing write is counted too. With fail_at
    // -1 no write ever fails, and writes_ ends as the number of writes a full flush makes.
    if (writes_++ == fail_at_) return std::make_error_code(std::errc::io_error);
    out_.append(data);
    return {};
  }
  int writes_ = 0;
  std::string out_;

 private:
  int fail_at_;
};

TEST(LayoutTest, FlushStopsAtFirstFailedWrite) {
  // The item mixes a plain value, a multi-line value, bytes and a callstack, so a full flush takes
  // more than eight separate writes and each part gets a failure point.
  LogItem item = ItemOf("m", {"a", "x", "b", "l1\nl2", "c", Bytes("z")});
  item.Attr["callstack"] = kelog::Lines{{"f"}};
  kelog::StringWriter full;
  ASSERT_FALSE(item.Flush(full));
  // Count the writes of a complete flush, then fail at each of them in turn.
  FailingWriter counter(-1);
  ASSERT_FALSE(item.Flush(counter));
  ASSERT_GT(counter.writes_, 8);
  for (int n = 0; n < counter.writes_; ++n) {
    SCOPED_TRACE(n);
    FailingWriter w(n);
    EXPECT_EQ(item.Flush(w), std::make_error_code(std::errc::io_error));
    // Exactly n+1 writes, the n successful ones plus the failing one, show that Flush returns at
    // the first error and writes nothing more.
    EXPECT_EQ(w.writes_, n + 1) << "wrote on after the failure";
    EXPECT_LT(w.out_.size(), full.str().size());
    // Whatever was written before the failure must be an exact prefix of the full record.
    EXPECT_EQ(full.str().compare(0, w.out_.size(), w.out_), 0);
  }
}

TEST(RenderTest, EveryKindAsWritten) {
  using namespace std::chrono;
  int64_t big = INT64_MIN;
  // The nanosecond time point checks that all nine fraction digits are written. The millisecond
  // case below writes only three.
  sys::TimePoint t{nanoseconds(1714523400123456789LL)};
  struct Case {
    const char* name;
    Value v;
    std::string want;
  } cases[] = {
      {"nil", nullptr, "<nil>\n"},
      {"null c string", static_cast<const char*>(nullptr), "<nil>\n"},
      {"text", "hello", "hello\n"},
      {"string_view", std::string_view("sv"), "sv\n"},
      {"char", 'x', "x\n"},
      {"text lines", "l1\r\nl2\n", "|\n    l1\n    l2\n"},
      {"bool", true, "true\n"},
      {"int8", int8_t{-5}, "-5\n"},
      {"uint8", uint8_t{200}, "200\n"},
      {"int64 min", big, "-9223372036854775808\n"},
      {"uint64 max", UINT64_MAX, "18446744073709551615\n"},
      {"enum", Color::kRed, "3\n"},
      {"hex8", kelog::Hex8(0x0a), "0a\n"},
      {"hex16", kelog::Hex16(0xab), "00ab\n"},
      {"hex32", kelog::Hex32(1), "00000001\n"},
      {"hex64", kelog::Hex64(0xdeadbeef), "00000000deadbeef\n"},
      {"uintptr", kelog::Uintptr(uintptr_t{0x1234}), "0000000000001234\n"},
      {"double", 0.5, "0.5\n"},
      {"double exp", 1e6, "1e+06\n"},
      {"float widened", 0.1f, "0.10000000149011612\n"},
      {"complex", std::complex<double>(1, 2), "(1+2i)\n"},
      {"complex neg", std::complex<double>(1.5, -0.5), "(1.5-0.5i)\n"},
      {"time", t, "2024-05-01T08:30:00.123456789+08:00\n"},
      {"time ms", kWhen, "2024-05-01T08:30:00.123+08:00\n"},
      {"duration", hours(2) + minutes(45), "2h45m0s\n"},
      {"duration ms", milliseconds(1500), "1.5s\n"},
      {"duration small", milliseconds(100), "100ms\n"},
      {"duration zero", seconds(0), "0s\n"},
      {"duration double", duration<double>(0.25), "250ms\n"},
      {"duration saturated", hours::max(), "2562047h47m16.854775807s\n"},
      {"error", std::runtime_error("disk full"), "disk full\n"},
      {"error lines", std::runtime_error("a\nb"), "|\n    a\n    b\n"},
      {"exception_ptr", std::make_exception_ptr(std::logic_error("bad")), "bad\n"},
      {"empty exception_ptr", std::exception_ptr(), "<nil>\n"},
      {"error_code", std::make_error_code(std::errc::no_such_file_or_directory), "No such file or directory\n"},
      {"clear error_code", std::error_code(), "<nil>\n"},
      {"vector", std::vector<int>{1, 2}, "[1 2]\n"},
      {"map", std::map<std::string, int>{{"b", 2}, {"a", 1}}, "map[a:1 b:2]\n"},
      {"streamable", Printable{4}, "P(4)\n"},
      {"plain struct", Plain{1}, "{(anonymous namespace)::Plain}\n"},
      {"null pointer", static_cast<int*>(nullptr), "<nil>\n"},
      {"bytes", Bytes("ab"), "|\n    00000000  61 62                                             |ab|\n"},
      {"empty bytes", Bytes(""), "|\n    \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Written(c.v), c.want);
  }
  // The address of a live variable changes from run to run, so it is checked against a pattern:
  // "0x", then lowercase hex, then the newline.
  int x = 0;
  std::string addr = Written(&x);
  EXPECT_TRUE(Like(addr, "0x%\n")) << addr;
}

TEST(RenderTest, ReferencesAreRenderedWhenWritten) {
  int n = 1;
  std::runtime_error err("first");
  LogItem item = ItemOf("m", {"n", kelog::Ref(&n), "e", kelog::Ref<std::exception>(&err), "none",
                              kelog::Ref(static_cast<const int*>(nullptr)), "lines",
                              kelog::Ref([] { return Value("a\nb"); })});
  // n and err are changed after the item was built. The block below shows the new values, so a Ref
  // is read when the item is flushed, not when it is bound.
  n = 2;
  err = std::runtime_error("second");
  EXPECT_EQ(AttrBlock(item), "  e: second\n  lines: |\n    a\n    b\n  n: 2\n  none: <nil>\n");
  // A reference that fails is written as the fault, not raised.
  LogItem bad = ItemOf("m", {"r", kelog::Ref([]() -> Value { throw std::runtime_error("gone"); })});
  // A throwing reference is written as "%!v(PANIC=<what>)", and the test still sees Flush return
  // normally.
  EXPECT_EQ(AttrBlock(bad), "  r: %!v(PANIC=gone)\n");
}

TEST(PairsTest, ReadingRules) {
  struct Case {
    const char* name;
    KV kv;
    std::string want;
  } cases[] = {
      {"empty", {}, ""},
      {"trailing name ignored", {"a", 1, "b"}, "  a: 1\n"},
      {"first name a number", {5, "x", "a", 1}, "  !BADKEY: \n"},
      {"lone number", {5}, "  !BADKEY: \n"},
      {"bad name ends reading", {"a", 1, 2.5, "b", "c", 3}, "  !BADKEY: \n  a: 1\n"},
      {"later duplicate wins", {"a", 1, "b", 2, "a", 3}, "  a: 3\n  b: 2\n"},
      {"order is by name bytes", {"z", 1, "A", 2, "_", 3, "a", 4}, "  A: 2\n  _: 3\n  a: 4\n  z: 1\n"},
      {"callstack written last", {"callstack", "f1", "zz", 1}, "  zz: 1\n  callstack:\n  - f1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AttrBlock(ItemOf("m", c.kv)), c.want);
  }
}

TEST(SubstituteTest, PlaceholderRules) {
  struct Case {
    const char* name;
    const char* tmpl;
    KV kv;
    std::string want_mesg;
    std::vector<std::string> want_left;
  } cases[] = {
      {"same placeholder twice", "{{a}} and {{a}}", {"a", "x"}, "x and x", {}},
      {"missing stays, unused pair stays", "{{missing}} here", {"b", 1}, "{{missing}} here", {"b"}},
      {"number", "n={{n}}", {"n", 5}, "n=5", {}},
      {"lines joined", "v={{v}}", {"v", "l1\nl2"}, "v=l1\nl2", {}},
      {"bytes as hex", "b={{b}}", {"b", Bytes("\x01\xff")}, "b=01ff", {}},
      {"reference left, removed", "r={{r}}", {"r", kelog::Ref([] { return Value(1); })}, "r={{r}}", {}},
      {"template order", "{{a}} {{b}}", {"a", "{{b}}", "b", "X"}, "X X", {}},
      {"braces around", "{{{a}}}", {"a", "1"}, "{1}", {}},
      {"not a placeholder", "{{a b}} {{}} {a}", {"a", "1"}, "{{a b}} {{}} {a}", {"a"}},
      {"ascii word only", "{{\xc3\xa9}}", {"\xc3\xa9", "1"}, "{{\xc3\xa9}}", {"\xc3\xa9"}},
      {"empty value", "[{{a}}{{a}}]", {"a", ""}, "[]", {}},
      {"digits and underscore", "{{a_1}}", {"a_1", "ok"}, "ok", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attrs a;
    kelog::BindPairs(c.kv, &a);
    // Substitute replaces each "{{word}}" whose word is an attribute name, then removes the used
    // attributes from a. A Ref is not expanded but is still removed. Placeholders are expanded
    // from the template only once, so a value containing "{{b}}" is not rescanned.
    EXPECT_EQ(kelog::Substitute(c.tmpl, &a), c.want_mesg);
    std::vector<std::string> left;
    // a is ordered by name, so the names left over come out sorted and can be compared with a
    // plain vector.
    for (const auto& [k, v] : a) left.push_back(k);
    EXPECT_EQ(left, c.want_left);
  }
}

// Installs a capturing sink for the test and restores the previous state afterwards.
class LogCallTest : public testing::Test {
 protected:
  // The installed handler and the debug switch are global, so SetUp saves the handler and TearDown
  // puts it back. Otherwise one test's sink would leak into later tests.
  void SetUp() override {
    prev_ = kelog::InstalledHandler();
    kelog::Setup(capture_);
    kelog::Debug(false);
  }
  void TearDown() override {
    kelog::Setup(prev_);
    kelog::Debug(false);
  }
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  std::shared_ptr<kelog::Handler> prev_;
};

TEST_F(LogCallTest, LogBuildsRecordFromTemplateAndPairs) {
  auto before = std::chrono::system_clock::now();
  kelog::Log("file[{{f}}] failed, {{error}}",
             {"f", "a.jpg", "error", std::runtime_error("no space"), "code", 28, "basename", "on_demand"});
  auto items = capture_->Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Mesg, "file[a.jpg] failed, no space");
  EXPECT_GE(items[0].When, before);
  EXPECT_LE(items[0].When, std::chrono::system_clock::now());
  // The "f" and "error" pairs were used by the template and are gone from the attributes. Only the
  // unused "basename" and "code" remain.
  EXPECT_EQ(AttrBlock(items[0]), "  basename: on_demand\n  code: 28\n");
}

TEST_F(LogCallTest, LoggerBasePairsAreCopiedPerRecord) {
  kelog::LogFunc log = kelog::NewLogger({"k", "base", "fixed", 1});
  log("m {{k}}", {"k", "call"});
  log("m {{k}}", {});
  log("m", {"fixed", 2});
  auto items = capture_->Items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Mesg, "m call");
  // A call's pair overrides the base pair of the same name, and "k" was used by the template, so
  // only "fixed" is left.
  EXPECT_EQ(AttrBlock(items[0]), "  fixed: 1\n");
  // The second record still sees k=base, so the first call's override did not change the logger's
  // base pairs.
  EXPECT_EQ(items[1].Mesg, "m base");
  EXPECT_EQ(AttrBlock(items[2]), "  fixed: 2\n  k: base\n");
}

// Both the debug logger made before the switch and the global Dbg are dropped while debug is off
// and kept while it is on. So the switch is checked at each call and not when the logger is made.
TEST_F(LogCallTest, DebugSwitchIsReadAtEveryCall) {
  kelog::LogFunc dbg = kelog::NewDebugger({"who", "dbg"});
  dbg("off", {});
  kelog::Dbg("off too", {});
  kelog::Debug(true);
  dbg("on", {});
  kelog::Dbg("on too", {});
  kelog::Debug(false);
  dbg("off again", {});
  auto items = capture_->Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Mesg, "on");
  EXPECT_EQ(AttrBlock(items[0]), "  who: dbg\n");
  EXPECT_EQ(items[1].Mesg, "on too");
}

TEST_F(LogCallTest, SetupWithErrorChangesNothing) {
  auto other = std::make_shared<CaptureHandler>();
  // Setup given an error leaves capture_ installed, so the record goes to the old sink and the new
  // handler receives nothing.
  kelog::Setup(other, std::make_exception_ptr(std::runtime_error("mkdir failed")));
  kelog::Log("still here");
  EXPECT_EQ(capture_->Items().size(), 1u);
  EXPECT_TRUE(other->Items().empty());
}

TEST_F(LogCallTest, WithoutSinkRecordsGoToStderr) {
  kelog::Setup(nullptr);
  testing::internal::CaptureStderr();
  kelog::Log("hello {{x}}", {"x", 1, "y", "two"});
  std::string err = testing::internal::GetCapturedStderr();
  // The stamp is the current time, so its digits are matched with '#'. "y" is still written as an
  // attribute because the template did not use it.
  EXPECT_TRUE(Like(err, "- ########_######.###+0800: hello 1\n  y: two\n")) << err;
}

class ThrowingHandler : public kelog::Handler {
 public:
  void Emit(LogItem&) override { throw std::runtime_error("sink broke"); }
};

TEST_F(LogCallTest, SinkFailureIsReportedNotRaised) {
  kelog::Setup(std::make_shared<ThrowingHandler>());
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(kelog::Log("lost"));
  std::string err = testing::internal::GetCapturedStderr();
  // A throwing sink is not propagated. The failure is reported on stderr, starting with the sink's
  // message.
  EXPECT_EQ(err.rfind("ERROR: kelog: sink broke\n", 0), 0u) << err;
  // Every further line is a frame: three blanks and "(file:line) function".
  size_t pos = err.find('\n') + 1;
  while (pos < err.size()) {
    size_t nl = err.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = err.substr(pos, nl - pos);
    // Each following line must have three spaces, a parenthesized file and line number, then a
    // function name with no trailing space.
    EXPECT_TRUE(Like(line, "   (*:#*) *") && line.back() != ' ') << line;
    // The seven characters after ") " are the start of the function name. None of them may begin
    // with "kelog::", so the library's own frames are dropped from the report.
    EXPECT_NE(line.substr(line.find(") ") + 2, 7), "kelog::") << "library frame not skipped: " << line;
    pos = nl + 1;
  }
}

}  // namespace

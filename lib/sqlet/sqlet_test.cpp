// Tests of the parts of sqlet that need no server: the connection text, placeholder
// interpolation (against an escaper that behaves like the server's), and Record.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <vector>

#include "sqlet/sqlet.h"
#include "sys/time.h"

namespace {

using namespace std::chrono_literals;
using sqlet::Args;
using sqlet::Bytes;
using sqlet::Value;

// Local-time expectations below are written for Asia/Shanghai (UTC+8, no DST), the zone
// every suite runs in; set it here too so the suite does not depend on its launcher.
class ShanghaiTime : public ::testing::Environment {
 public:
  // setenv overwrites any inherited TZ, and tzset makes the C library reread it so later
  // local-time conversions use the new zone; gtest runs environment SetUp before the first test.
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};
// Registering during static initialization puts the environment in place before RUN_ALL_TESTS;
// gtest owns the object, and the pointer is kept only so the call runs.
const auto* const kShanghai = ::testing::AddGlobalTestEnvironment(new ShanghaiTime);

// Runs fn and returns the what() text of any std::exception it throws, or "<no error>" so an
// EXPECT_EQ against an expected message shows a readable mismatch; exceptions not derived from
// std::exception pass through.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// ---------------------------------------------------------------------------------
// DSN

TEST(Dsn, ConnectionText) {
  // In the first case these come out sorted by name, and the given loc and parseTime replace the
  // defaults the other cases show instead of being added twice.
  const std::map<std::string, std::string> service_options = {
      {"clientFoundRows", "true"}, {"interpolateParams", "true"}, {"parseTime", "true"}, {"loc", "Local"}};
  struct Case {
    const char* name;
    sqlet::DSN dsn;
    std::string want;
  } cases[] = {
      {"service options, byte order",
       {"mysql", "10.0.0.5", 0, "torv", "s3cret", "torv", service_options},
       "torv:s3cret@tcp(10.0.0.5:3306)/torv?clientFoundRows=true&interpolateParams=true&loc=Local&parseTime=true"},
      {"defaults filled in", {"mysql", "", 0, "", "", "", {}}, "root@tcp(127.0.0.1:3306)/?loc=Local&parseTime=true"},
      {"localhost without user", {"mysql", "localhost", 3307, "", "", "db", {}},
       "root@tcp(localhost:3307)/db?loc=Local&parseTime=true"},
      {"ipv6 loopback without user", {"mysql", "::1", 0, "", "pw", "db", {}},
       "root:pw@tcp([::1]:3306)/db?loc=Local&parseTime=true"},
      {"ipv6 host in brackets", {"mysql", "fe80::1", 33060, "u", "", "", {}},
       "u@tcp([fe80::1]:33060)/?loc=Local&parseTime=true"},
      {"given loc and parseTime are kept", {"mysql", "h", 0, "u", "", "d", {{"loc", "UTC"}, {"parseTime", "false"}}},
       "u@tcp(h:3306)/d?loc=UTC&parseTime=false"},
      {"names in byte order, not case order", {"mysql", "h", 0, "u", "", "d", {{"alpha", "1"}, {"Zeta", "2"}, {"_x", "3"}}},
       "u@tcp(h:3306)/d?Zeta=2&_x=3&alpha=1&loc=Local&parseTime=true"},
      {"values escaped as path segments",
       {"mysql", "h", 0, "u", "", "d", {{"loc", "Asia/Shanghai"}, {"x", "a b;c,d?e"}, {"y", "$&+:=@-_.~"}, {"z", "é%"}}},
       "u@tcp(h:3306)/d?loc=Asia%2FShanghai&parseTime=true&x=a%20b%3Bc%2Cd%3Fe&y=$&+:=@-_.~&z=%C3%A9%25"},
  };
  // SCOPED_TRACE tags any failure with the case name, since all cases share one EXPECT line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.dsn.String(), c.want);
  }
}

// Each bad description must fail with the same message from both String and Connect, so neither
// path can skip the checks.
TEST(Dsn, InvalidDescriptions) {
  struct Case {
    const char* name;
    sqlet::DSN dsn;
    std::string want;
  } cases[] = {
      {"remote host without user", {"mysql", "db.example", 0, "", "pw", "torv", {}}, "invalid DSN: missing 'user'"},
      {"127.0.0.2 is not a local name", {"mysql", "127.0.0.2", 0, "", "", "", {}}, "invalid DSN: missing 'user'"},
      {"other kind", {"postgres", "h", 0, "u", "", "", {}}, "sqlet: unsupported DSN kind \"postgres\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The (void) discards the text; only the exception matters here.
    EXPECT_EQ(ErrorOf([&] { (void)c.dsn.String(); }), c.want);
    // Opening a pool checks the same fields.
    EXPECT_EQ(ErrorOf([&] { c.dsn.Connect(); }), c.want);
  }
}

TEST(Dsn, ConnectDoesNotContactTheServer) {
  // 192.0.2.0/24 is reserved for documentation: nothing answers there, so a connection
  // attempt would block for the whole connect time-out.
  sqlet::DSN dsn{"mysql", "192.0.2.1", 0, "u", "p", "d", {}};
  // A wall-clock bound under 2s shows Connect returned without dialing, and the zero open count
  // shows the pool holds no connection yet.
  auto start = std::chrono::steady_clock::now();
  auto pool = dsn.Connect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(pool->Stats().open, 0);
}

// ---------------------------------------------------------------------------------
// Interpolation

// Escapes like the server's client library: backslash escapes, or only doubled single
// quotes when the session runs with NO_BACKSLASH_ESCAPES.
class FakeEscaper : public sqlet::Escaper {
 public:
  // Defaults to backslash-escaping mode, the mode most cases below expect.
  explicit FakeEscaper(bool no_backslash = false) : no_backslash_(no_backslash) {}
  // Appends only the escaped body and never the surrounding quotes, so the quotes in the expected
  // output come from Interpolate; for example "it's" becomes it\'s here, or it''s in
  // NO_BACKSLASH_ESCAPES mode.
  void AppendEscaped(std::string_view text, std::string* out) const override {
    // Counts calls so a test can check how often Interpolate used the escaper; mutable because
    // AppendEscaped is const.
    ++calls;
    for (char c : text) {
      // In this mode only a single quote is doubled and a backslash passes through unchanged.
      if (no_backslash_) {
        if (c == '\'') out->push_back('\'');
        out->push_back(c);
        continue;
      }
      switch (c) {
        case '\0': *out += "\\0"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\x1a': *out += "\\Z"; break;
        case '\\': case '\'': case '"': out->push_back('\\'); out->push_back(c); break;
        default: out->push_back(c);
      }
    }
  }
  // Reports the mode to Interpolate, which the literal-scanning cases show it uses to decide
  // whether a backslash escapes the next quote.
  bool NoBackslashEscapes() const override { return no_backslash_; }
  mutable int calls = 0;

 private:
  bool no_backslash_;
};

// On a parse failure the EXPECT records the failure and the epoch is returned, so the rest of the
// case still runs.
sys::TimePoint Local(const char* text) {
  auto t = sys::ParseLocalDateTime(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(sys::TimePoint{});
}

TEST(Interpolate, ValuesOfEveryKind) {
  struct Case {
    const char* name;
    std::string query;
    Args args;
    std::string want;
  } cases[] = {
      {"no placeholders", "SELECT 1", {}, "SELECT 1"},
      {"null, bool", "SELECT ?, ?, ?", {nullptr, true, false}, "SELECT NULL, 1, 0"},
      {"integers at their limits", "SELECT ?, ?, ?, ?",
       {std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), 0, -1},
       "SELECT -9223372036854775808, 18446744073709551615, 0, -1"},
      {"doubles in shortest round-trip form", "SELECT ?, ?, ?, ?, ?, ?",
       {0.1, 1e21, -0.0, 123456789.125, 5e-324, 2.5f}, "SELECT 0.1, 1e+21, -0, 123456789.125, 5e-324, 2.5"},
      {"text quoted and escaped", "INSERT INTO t VALUES (?)", {"it's \\ \"q\""},
       "INSERT INTO t VALUES ('it\\'s \\\\ \\\"q\\\"')"},
      {"classic injection stays inside the literal", "SELECT * FROM u WHERE n=?", {"x' OR '1'='1"},
       "SELECT * FROM u WHERE n='x\\' OR \\'1\\'=\\'1'"},
      {"NUL and control bytes", "SELECT ?", {std::string("a\0b\n\r\x1a", 6)}, "SELECT 'a\\0b\\n\\r\\Z'"},
      {"empty text and bytes", "SELECT ?, ?", {"", Bytes{}}, "SELECT '', X''"},
      {"bytes as hex, never through the escaper", "SELECT ?", {Bytes{std::string("\0\xff'?", 4)}},
       "SELECT X'00ff273f'"},
      // "?" "?" is split so that no trigraph forms.
      {"? inside a value is not a placeholder", "SELECT ?, ?", {"?" "?'?", "x"}, "SELECT '?" "?\\'?', 'x'"},
      {"time, local, microseconds trimmed", "SELECT ?, ?, ?",
       {Local("2024-05-01 08:30:00"), Local("2024-05-01 08:30:00.5"), Local("2024-05-01 08:30:00.123456789")},
       "SELECT '2024-05-01 08:30:00', '2024-05-01 08:30:00.5', '2024-05-01 08:30:00.123456'"},
      {"time from the epoch is written in local time", "SELECT ?",
       {sys::TimePoint(std::chrono::seconds(1714523400))}, "SELECT '2024-05-01 08:30:00'"},
  };
  // A fresh escaper per case keeps its call count from leaking between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEscaper esc;
    EXPECT_EQ(sqlet::Interpolate(c.query, c.args, esc), c.want);
  }
}

// The argument count is derived from the expected text, so a placeholder wrongly seen inside a
// literal or comment shows up as a count error or a wrong result.
TEST(Interpolate, OnlyPlaceholdersOutsideLiteralsAndComments) {
  struct Case {
    const char* name;
    std::string query;
    bool no_backslash;
    std::string want;  // each live placeholder gets 7
  } cases[] = {
      {"quotes of all three kinds", "SELECT '?', \"?\", `?`, ?", false, "SELECT '?', \"?\", `?`, 7"},
      {"doubled quote inside a literal", "SELECT 'it''s ?', ?", false, "SELECT 'it''s ?', 7"},
      {"backslash-escaped quote", "SELECT 'a\\'?', ?", false, "SELECT 'a\\'?', 7"},
      {"backslash is plain under NO_BACKSLASH_ESCAPES", "SELECT 'a\\', ?", true, "SELECT 'a\\', 7"},
      {"backquote has no backslash escape", "SELECT `a\\`, ?", false, "SELECT `a\\`, 7"},
      {"line comments", "SELECT ? -- ?\n, ? # ?\n", false, "SELECT 7 -- ?\n, 7 # ?\n"},
      {"-- without a blank is no comment", "SELECT 1--?", false, "SELECT 1--7"},
      {"-- at the very end", "SELECT ? --", false, "SELECT 7 --"},
      {"block comment", "SELECT /* ? */ ?", false, "SELECT /* ? */ 7"},
      {"executable comments are statement text", "SELECT /*! ? */ ?, /*M!100000 ? */", false,
       "SELECT /*! 7 */ 7, /*M!100000 7 */"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEscaper esc(c.no_backslash);
    size_t live = 0;
    // Counts the 7s in the expected text; for "SELECT 7 -- ?\n, 7 # ?\n" that is 2, so two
    // arguments are bound.
    for (char ch : c.want) live += ch == '7';
    EXPECT_EQ(sqlet::Interpolate(c.query, Args(live, Value(7)), esc), c.want);
  }
}

TEST(Interpolate, NoBackslashEscapesModeDoublesQuotes) {
  FakeEscaper esc(/*no_backslash=*/true);
  // One text argument means one escaper call; "it's \'" has both single quotes doubled and the
  // backslash kept, then gets wrapped in quotes.
  EXPECT_EQ(sqlet::Interpolate("SELECT ?", {"it's \\'"}, esc), "SELECT 'it''s \\'''");
  EXPECT_EQ(esc.calls, 1);
}

// In the open-literal case the backslash escapes the closing quote, so the literal runs to the
// end, swallows the ?, and leaves zero live placeholders for one argument.
TEST(Interpolate, Errors) {
  struct Case {
    const char* name;
    std::string query;
    Args args;
    std::string want;
  } cases[] = {
      {"too few arguments", "SELECT ?, ?", {1}, "sqlet: statement has more placeholders than the 1 arguments given"},
      {"too many arguments", "SELECT ?", {1, 2}, "sqlet: statement has 1 placeholders but 2 arguments were given"},
      {"placeholder lost in an open literal", "SELECT 'a\\', ?", {1},
       "sqlet: statement has 0 placeholders but 1 arguments were given"},
      {"NaN", "SELECT ?", {std::nan("")}, "sqlet: cannot bind a NaN or infinite number"},
      {"infinity", "SELECT ?", {-std::numeric_limits<double>::infinity()},
       "sqlet: cannot bind a NaN or infinite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEscaper esc;
    EXPECT_EQ(ErrorOf([&] { sqlet::Interpolate(c.query, c.args, esc); }), c.want);
  }
}

TEST(Value, BraceListsPickTheIntendedKinds) {
  const std::string s = "s";
  // The literals check overload choice: "abc" must become text rather than bool, 7u an unsigned
  // value, a std::string text, and int64_t{-1} a signed value.
  Args args = {42, "abc", nullptr, 1.5, true, s, Bytes{"b"}, 7u, int64_t{-1}, sys::TimePoint{}};
  using K = Value::Kind;
  const K want[] = {K::kInt, K::kText, K::kNull, K::kDouble, K::kBool, K::kText, K::kBytes, K::kUint, K::kInt, K::kTime};
  // ASSERT rather than EXPECT, so the loop never indexes want past its end.
  ASSERT_EQ(args.size(), std::size(want));
  for (size_t i = 0; i < args.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(args[i].kind(), want[i]);
  }
}

// ---------------------------------------------------------------------------------
// Record

TEST(Record, Accessors) {
  sqlet::Record r = {{"null", nullptr}, {"empty", ""}, {"int", "42"}};
  struct Case {
    const char* text;  // nullptr: the column is missing
    int64_t want_int;
  } cases[] = {
      {nullptr, 0},       {"", 0},          {"42", 42},        {"-7", -7},           {"+3", 3},
      {"12.50", 0},       {" 42", 0},       {"42 ", 0},        {"0x10", 0},          {"1e3", 0},
      {"+-1", 0},         {"-", 0},         {"+", 0},          {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()}, {"9223372036854775808", 0},
  };
  // Int accepts only an optional sign followed by decimal digits that fit in int64; spaces,
  // fractions, hex, exponents, a lone or doubled sign and 9223372036854775808 (one past the
  // maximum) all give 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "<missing>");
    sqlet::Record rec;
    if (c.text) rec.Set("c", c.text);
    EXPECT_EQ(rec.Int("c"), c.want_int);
    // A missing column reads as empty text, like the SQL NULL column checked below.
    EXPECT_EQ(rec.Str("c"), c.text ? c.text : "");
  }
  EXPECT_EQ(r.Str("null"), "");
  EXPECT_EQ(r.Int("null"), 0);
  EXPECT_EQ(r.Str("int"), "42");
  EXPECT_EQ(r.Str("missing"), "");
}

TEST(Record, StrOfANonTextValueRaises) {
  sqlet::Record r = {{"n", 5}, {"b", Bytes{"x"}}};
  // Str raises on a non-text kind, and the message names both the column and the kind it holds.
  EXPECT_EQ(ErrorOf([&] { r.Str("n"); }), "sqlet: column \"n\" holds a int64 value, not text");
  EXPECT_EQ(ErrorOf([&] { r.Str("b"); }), "sqlet: column \"b\" holds a bytes value, not text");
  // Int and Time read text only; other kinds count as unreadable.
  EXPECT_EQ(r.Int("n"), 0);
  // Time, like Int, falls back to its zero value rather than raising.
  EXPECT_EQ(r.Time("n"), sys::kZeroTime);
}

TEST(Record, Time) {
  using namespace std::chrono;
  // The first case is this same instant written with its +08:00 offset.
  const sys::TimePoint base = sys::TimePoint(seconds(1714523400));  // 2024-05-01 08:30 +08:00
  struct Case {
    const char* text;
    sys::TimePoint want;
  } cases[] = {
      {"2024-05-01T08:30:00+08:00", base},
      {"2024-05-01T08:30:00.123+08:00", base + 123ms},
      {"2024-05-01T00:30:00Z", base},
      {"2024-04-30T20:30:00.000000001-04:00", base + 1ns},
      {"2024-05-01 08:30:00", sys::kZeroTime},  // not RFC 3339
      {"2024-05-01", sys::kZeroTime},
      {"", sys::kZeroTime},
      // What a zero DATETIME reads as, and instants a time point cannot hold: no overflow.
      {"0001-01-01T00:00:00Z", sys::kZeroTime},
      {"0001-01-01T08:00:00+08:00", sys::kZeroTime},
      {"0001-01-01T00:00:01Z", sys::kZeroTime},
      {"1000-06-01T00:00:00Z", sys::kZeroTime},
      {"9999-12-31T23:59:59Z", sys::kZeroTime},
      {"1970-01-01T00:00:00Z", sys::TimePoint{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sqlet::Record rec = {{"t", c.text}};
    EXPECT_EQ(rec.Time("t"), c.want);
  }
  // A missing column and a null column both give kZeroTime.
  EXPECT_EQ(sqlet::Record{}.Time("t"), sys::kZeroTime);
  EXPECT_EQ((sqlet::Record{{"t", nullptr}}.Time("t")), sys::kZeroTime);
}

// ---------------------------------------------------------------------------------
// UpdateRows argument checks (the statements themselves run in sqlet_dbtest)

class NoOperator : public sqlet::Operator {
 protected:
  // Any Exec or Query call fails the test, so the cases below prove UpdateRows rejected this
  // operator before running any statement.
  sqlet::Result DoExec(std::string_view, const Args&) override {
    ADD_FAILURE() << "unexpected Exec";
    return {};
  }
  sqlet::Rows DoQuery(std::string_view, const Args&) override {
    ADD_FAILURE() << "unexpected Query";
    return {};
  }
};

TEST(UpdateRows, AcceptsOnlyThePoolOrATransaction) {
  NoOperator op;
  std::vector<sqlet::Record> rows = {{{"id", "1"}, {"status", 2}}};
  EXPECT_EQ(ErrorOf([&] { sqlet::UpdateRows(op, "t", rows, {"id"}); }),
            "sqlet: UpdateRows needs a sqlet::Pool or a sqlet::Tx");
  // Nothing to do is decided before the operator is looked at.
  std::vector<sqlet::Record> none;
  // With no rows or no key columns UpdateRows returns 0 without the type check, and the record
  // keeps both its fields.
  EXPECT_EQ(sqlet::UpdateRows(op, "t", none, {"id"}), 0);
  EXPECT_EQ(sqlet::UpdateRows(op, "t", rows, {}), 0);
  EXPECT_EQ(rows[0].size(), 2u);
}

TEST(QuoteName, DoublesBackquotes) {
  // A backquote inside the name is doubled, so the name cannot close its own quoting.
  EXPECT_EQ(sqlet::QuoteName("status"), "`status`");
  EXPECT_EQ(sqlet::QuoteName("a`b"), "`a``b`");
}

TEST(DriverError, TextForm) {
  EXPECT_STREQ(sqlet::DriverError(1146, "42S02", "Table 'x.y' doesn't exist").what(),
               "Error 1146 (42S02): Table 'x.y' doesn't exist");
  // With an empty SQL state the parenthesized part is left out.
  EXPECT_STREQ(sqlet::DriverError(2013, "", "Lost connection").what(), "Error 2013: Lost connection");
  // These codes must count as lost connections; the codes in the next line must not.
  for (unsigned lost : {2006u, 2013u, 2055u, 1927u}) EXPECT_TRUE(sqlet::IsConnectionLost(lost)) << lost;
  for (unsigned fine : {1062u, 1146u, 1064u, 1317u}) EXPECT_FALSE(sqlet::IsConnectionLost(fine)) << fine;
}

TEST(RetryOnConflict, RerunsOnlyConflictsAndStopsAfterTheLastRun) {
  const sqlet::DriverError conflict(1213, "40001", "Deadlock found when trying to get lock; try restarting transaction");
  struct Case {
    const char* name;
    std::vector<unsigned> failures;  // codes raised by the first runs, in order (0: a non-driver error)
    int attempts;
    int want_runs;
    std::string want_error;  // "" when the body finally succeeds
  };
  const Case cases[] = {
      {"succeeds at once", {}, 3, 1, ""},
      {"two conflicts then success", {1213, 1213}, 3, 3, ""},
      {"conflicts outlast the runs", {1213, 1213, 1213, 1213}, 3, 3, "Error 1213 (40001): third"},
      {"duplicate key is not rerun", {1062}, 3, 1, "Error 1062 (40001): first"},
      {"node outside the cluster is not rerun", {1213, 1047}, 5, 2, "Error 1047 (40001): second"},
      {"lost connection is not rerun", {2013}, 5, 1, "Error 2013 (40001): first"},
      {"other exceptions travel on", {0}, 5, 1, "plain first"},
      {"attempts below one still run once", {1213}, 0, 1, "Error 1213 (40001): first"},
  };
  // Run i throws with ordinal[i] as its message, so "third" in an expected error means the third
  // run raised it; every failures list has at most five entries.
  const char* ordinal[] = {"first", "second", "third", "fourth", "fifth"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake sleeper records each pause against the fake clock instead of waiting.
    sys::FakeClock clock;
    sys::FakeSleeper sleeper(&clock);
    int runs = 0;
    std::string error;
    try {
      sqlet::RetryOnConflict(
          [&] {
            // runs counts every call; once past the listed failures the body returns normally,
            // which ends the retries.
            int i = runs++;
            if (i >= static_cast<int>(c.failures.size())) return;
            if (c.failures[i] == 0) throw std::runtime_error(std::string("plain ") + ordinal[i]);
            throw sqlet::DriverError(c.failures[i], "40001", ordinal[i]);
          },
          sqlet::RetryPolicy{c.attempts, std::chrono::milliseconds(10), &sleeper});
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(runs, c.want_runs);
    EXPECT_EQ(error, c.want_error);
    // One pause before each rerun, growing, each within its jittered window.
    std::vector<std::chrono::milliseconds> pauses = sleeper.Calls();
    // A run that ends in success or in a final error is not followed by a pause, so pauses number
    // one fewer than runs.
    ASSERT_EQ(static_cast<int>(pauses.size()), c.want_runs - 1);
    for (size_t k = 0; k < pauses.size(); ++k) {
      // The window doubles per rerun: k=0 allows 10 to 19 ms, k=1 20 to 29 ms, k=2 40 to 49 ms.
      int64_t lo = 10 << k;
      EXPECT_GE(pauses[k].count(), lo) << k;
      EXPECT_LT(pauses[k].count(), lo + 10) << k;
    }
  }
  EXPECT_TRUE(sqlet::IsConflict(conflict));
  // Only a DriverError with the conflict code counts; a plain exception whose text mentions the
  // code does not.
  EXPECT_FALSE(sqlet::IsConflict(std::runtime_error("Error 1213")));
}

}  // namespace

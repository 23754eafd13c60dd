// sqlet against the test MariaDB server: every suite works in a scratch database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "sqlet/sqlet.h"
#include "support/testdb.h"
#include "sys/time.h"

namespace {

using namespace std::chrono_literals;
using sqlet::Args;
using sqlet::Bytes;
using sqlet::Record;

class ShanghaiTime : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};
const auto* const kShanghai = ::testing::AddGlobalTestEnvironment(new ShanghaiTime);

class SqletDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new testdb::ScratchDb("sqlet"); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  void SetUp() override { pool_ = db_->Dsn().Connect(); }

  // A private pool, e.g. with a single connection so that session settings stick.
  std::unique_ptr<sqlet::Pool> OwnPool(sqlet::PoolOptions o) { return db_->Dsn().Connect(o); }

  int64_t Count(const std::string& table) {
    return pool_->QueryRow("SELECT COUNT(*) AS n FROM " + sqlet::QuoteName(table))->Int("n");
  }

  // Waits (briefly, for the server's own thread) until connection id is gone.
  void WaitGone(int64_t id) {
    for (int i = 0; i < 500; ++i) {
      auto r = pool_->QueryRow("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID=?", {id});
      if (r->Int("n") == 0) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "connection " << id << " is still there";
  }

  static testdb::ScratchDb* db_;
  std::unique_ptr<sqlet::Pool> pool_;
};
testdb::ScratchDb* SqletDb::db_ = nullptr;

std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Values that break naive quoting, in both escaping modes of the server.
TEST_F(SqletDb, HostileTextRoundTripsExactly) {
  const std::string hostile[] = {
      "it's",
      "back\\slash",
      "trailing backslash\\",
      "\\'",
      "''",
      "'; DROP TABLE hostile; --",
      "x' OR '1'='1",
      std::string("nul\0byte\0", 10),
      "\"double\" `back`",
      "\r\n\t\x1a",
      "?",
      "?? '?' \"?\"",
      "multi-byte 中文 ñ",
      "emoji \xF0\x9F\x98\x80\xF0\x9F\xA6\x8A",  // 😀🦊: 4-byte UTF-8
      "%_ /* -- #",
      "",
  };
  for (bool no_backslash : {false, true}) {
    SCOPED_TRACE(no_backslash ? "NO_BACKSLASH_ESCAPES" : "default sql_mode");
    // One connection, so that the session's sql_mode applies to every statement.
    auto pool = OwnPool({.max_open = 1, .max_idle = 1});
    pool->Exec("DROP TABLE IF EXISTS hostile");
    pool->Exec("CREATE TABLE hostile (id INT PRIMARY KEY, txt TEXT, bin BLOB) CHARACTER SET utf8mb4");
    if (no_backslash) {
      pool->Exec("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')");
      ASSERT_NE(pool->QueryRow("SELECT @@sql_mode AS m")->Str("m").find("NO_BACKSLASH_ESCAPES"), std::string::npos);
    }
    for (size_t i = 0; i < std::size(hostile); ++i) {
      const std::string& v = hostile[i];
      SCOPED_TRACE(i);
      pool->Exec("INSERT INTO hostile (id, txt, bin) VALUES (?, ?, ?)", {i, v, Bytes{v}});
      auto r = pool->QueryRow("SELECT txt, bin, ? AS echo, CAST(? AS BINARY) = BINARY txt AS same FROM hostile WHERE id=?",
                              {v, v, i});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Str("txt"), v);
      EXPECT_EQ(r->Str("bin"), v);
      EXPECT_EQ(r->Str("echo"), v);
      EXPECT_EQ(r->Str("same"), "1");
    }
    EXPECT_EQ(pool->QueryRow("SELECT COUNT(*) AS n FROM hostile")->Int("n"), static_cast<int64_t>(std::size(hostile)));
  }
}

TEST_F(SqletDb, ExecResults) {
  pool_->Exec("CREATE TABLE exec_t (id INT AUTO_INCREMENT PRIMARY KEY, v INT)");
  auto ins = pool_->Exec("INSERT INTO exec_t (v) VALUES (?), (?)", {1, 1});
  EXPECT_EQ(ins.rows_affected, 2);
  EXPECT_EQ(ins.last_insert_id, 1);  // the first id of a multi-row insert
  EXPECT_EQ(pool_->Exec("INSERT INTO exec_t (v) VALUES (2)").last_insert_id, 3);
  // Rows matched, not rows changed: both rows with v=1 already hold 1.
  EXPECT_EQ(pool_->Exec("UPDATE exec_t SET v=? WHERE v=?", {1, 1}).rows_affected, 2);
  EXPECT_EQ(pool_->Exec("DELETE FROM exec_t WHERE v=?", {2}).rows_affected, 1);
  // A result set run through Exec is read and dropped, leaving the connection usable.
  auto one = OwnPool({.max_open = 1});
  one->Exec("SELECT * FROM exec_t");
  EXPECT_EQ(one->QueryRow("SELECT COUNT(*) AS n FROM exec_t")->Int("n"), 2);
}

TEST_F(SqletDb, DriverErrorsCarryTheServerText) {
  EXPECT_EQ(ErrorOf([&] { pool_->Exec("SELECT * FROM nope"); }),
            "Error 1146 (42S02): Table '" + db_->name() + ".nope' doesn't exist");
  try {
    pool_->Exec("SELEC 1");
    ADD_FAILURE() << "no error";
  } catch (const sqlet::DriverError& e) {
    EXPECT_EQ(e.code(), 1064u);
    EXPECT_EQ(e.sqlstate(), "42000");
    EXPECT_FALSE(e.Frames().empty());
  }
}

TEST_F(SqletDb, WrongPasswordNamesNoPassword) {
  sqlet::DSN dsn = db_->Dsn();
  dsn.pass = "not-the-password-8d1f";
  auto pool = dsn.Connect();
  std::string err = ErrorOf([&] { pool->Exec("SELECT 1"); });
  EXPECT_EQ(err.rfind("Error 1045 (28000): Access denied", 0), 0u) << err;
  EXPECT_EQ(err.find(dsn.pass), std::string::npos) << err;
  EXPECT_EQ(pool->Stats().open, 0);
}

TEST_F(SqletDb, NumbersNullsAndDuplicateColumns) {
  auto r = pool_->QueryRow(
      "SELECT CAST(12.50 AS DECIMAL(10,2)) AS dec_col, 42 AS int_col, NULL AS n, '' AS e, 1 AS dup, 2 AS dup, "
      "JSON_OBJECT('k', 'v') AS j");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Str("dec_col"), "12.50");
  EXPECT_EQ(r->Int("dec_col"), 0);
  EXPECT_EQ(r->Int("int_col"), 42);
  ASSERT_TRUE(r->Find("n"));
  EXPECT_TRUE(r->Find("n")->IsNull());
  ASSERT_TRUE(r->Find("e"));
  EXPECT_EQ(*r->Find("e")->Text(), "");
  EXPECT_EQ(r->Str("dup"), "2");  // the later column wins
  EXPECT_EQ(r->Str("j"), "{\"k\": \"v\"}");
  EXPECT_FALSE(pool_->QueryRow("SELECT 1 FROM DUAL WHERE 1=0"));
}

TEST_F(SqletDb, TimeColumnsAsLocalRfc3339) {
  pool_->Exec(
      "CREATE TABLE times (id INT PRIMARY KEY, dt3 DATETIME(3) NULL, dt DATETIME NULL, ts TIMESTAMP(6) NULL, "
      "d DATE NULL, tm TIME NULL)");
  const sys::TimePoint at = sys::TimePoint(std::chrono::seconds(1714523400));  // 2024-05-01 08:30 in Shanghai
  struct Case {
    Args args;
    Record want;
  } cases[] = {
      {{1, "2024-05-01 08:30:00.123", "2024-05-01 08:30:00", at, "2024-05-01", "08:30:00"},
       {{"dt3", "2024-05-01T08:30:00.123+08:00"},
        {"dt", "2024-05-01T08:30:00+08:00"},
        {"ts", "2024-05-01T08:30:00+08:00"},
        {"d", "2024-05-01T00:00:00+08:00"},
        {"tm", "08:30:00"}}},
      {{2, "2024-05-01 08:30:00.120", at + 1s, at + 500ms, "1999-12-31", nullptr},
       {{"dt3", "2024-05-01T08:30:00.12+08:00"},
        {"dt", "2024-05-01T08:30:01+08:00"},
        {"ts", "2024-05-01T08:30:00.5+08:00"},
        {"d", "1999-12-31T00:00:00+08:00"},
        {"tm", nullptr}}},
      {{3, at + 7ms, nullptr, at + 123456us, nullptr, nullptr},
       {{"dt3", "2024-05-01T08:30:00.007+08:00"},
        {"dt", nullptr},
        {"ts", "2024-05-01T08:30:00.123456+08:00"},
        {"d", nullptr},
        {"tm", nullptr}}},
  };
  for (const Case& c : cases) {
    pool_->Exec("INSERT INTO times (id, dt3, dt, ts, d, tm) VALUES (?, ?, ?, ?, ?, ?)", c.args);
  }
  int seen = 0;
  sqlet::Rows rows = pool_->Query("SELECT dt3, dt, ts, d, tm FROM times ORDER BY id");
  sqlet::FetchRow(rows, [&](Record& r) {
    SCOPED_TRACE(seen);
    EXPECT_EQ(r, cases[seen].want);
    ++seen;
    return true;
  });
  EXPECT_EQ(seen, 3);
  // Time() reads the texts back to the same instants.
  auto r = pool_->QueryRow("SELECT ts, dt3 FROM times WHERE id=3");
  EXPECT_EQ(r->Time("ts"), at + 123456us);
  EXPECT_EQ(r->Time("dt3"), at + 7ms);
}

// A zero or missing date reads as the zero time and prints as year 1; the zero time written
// back is stored as year 1 and reads as the zero time again.
TEST_F(SqletDb, ZeroAndMissingTimes) {
  pool_->Exec("CREATE TABLE zt (id INT PRIMARY KEY, dt DATETIME NULL, ts TIMESTAMP NULL DEFAULT NULL)");
  pool_->Exec("SET SESSION sql_mode = ''");  // this session may store the all-zero date
  pool_->Exec("INSERT INTO zt (id, dt, ts) VALUES (1, '0000-00-00 00:00:00', '0000-00-00 00:00:00'), (2, NULL, NULL)");
  pool_->Exec("INSERT INTO zt (id, dt) VALUES (3, ?)", {sys::kZeroTime});
  struct Case {
    int id;
    const char* col;
  } cases[] = {{1, "dt"}, {1, "ts"}, {2, "dt"}, {2, "ts"}, {3, "dt"}, {1, "missing"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + c.col);
    auto r = pool_->QueryRow("SELECT * FROM zt WHERE id = ?", {c.id});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Time(c.col), sys::kZeroTime);
    EXPECT_EQ(sys::FormatDateTime(r->Time(c.col)), "0001-01-01 00:00:00");
  }
  EXPECT_EQ(pool_->QueryRow("SELECT CAST(dt AS CHAR) AS t FROM zt WHERE id = 3")->Str("t"), "0001-01-01 00:00:00");
}

// Dates beyond the years a time point spans still come as RFC 3339 text of the same instant;
// in Shanghai before 1901 (local mean time, +08:05:43, which RFC 3339 cannot write) in UTC.
TEST_F(SqletDb, FarYearsAsRfc3339) {
  pool_->Exec("CREATE TABLE fy (id INT PRIMARY KEY, dt DATETIME(3) NOT NULL)");
  pool_->Exec("INSERT INTO fy VALUES (1, '1600-01-01 00:00:00'), (2, '1850-06-01 12:00:00.250'), "
              "(3, '2300-01-01 00:00:00')");
  struct Case {
    int id;
    const char* text;
    const char* wall;
  } cases[] = {{1, "1599-12-31T15:54:17Z", "1600-01-01 00:00:00"},
               {2, "1850-06-01T03:54:17.25Z", "1850-06-01 12:00:00"},
               {3, "2300-01-01T00:00:00+08:00", "2300-01-01 00:00:00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = pool_->QueryRow("SELECT dt FROM fy WHERE id = ?", {c.id});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Str("dt"), c.text);
    EXPECT_EQ(sys::Rfc3339LocalDateTime(r->Str("dt")), c.wall);
  }
  // Within the years of a time point, the text reads back to the stored time.
  auto r = pool_->QueryRow("SELECT dt FROM fy WHERE id = 2");
  EXPECT_EQ(r->Time("dt"), sys::ParseLocalDateTime("1850-06-01 12:00:00.25"));
}

TEST_F(SqletDb, FetchRowStopsAndClosesTheCursor) {
  pool_->Exec("CREATE TABLE fr (id INT PRIMARY KEY)");
  pool_->Exec("INSERT INTO fr VALUES (1), (2), (3)");
  // A single connection: a cursor left open would make the next statement time out.
  auto one = OwnPool({.max_open = 1, .max_idle = 1, .acquire_timeout = 50ms});

  std::vector<std::string> got;
  sqlet::Rows rows = one->Query("SELECT id FROM fr ORDER BY id");
  sqlet::FetchRow(rows, [&](Record& r) {
    got.push_back(r.Str("id"));
    return false;
  });
  EXPECT_EQ(got, std::vector<std::string>{"1"});
  EXPECT_TRUE(rows.closed());
  EXPECT_EQ(one->Stats().idle, 1);
  EXPECT_EQ(one->QueryRow("SELECT COUNT(*) AS n FROM fr")->Int("n"), 3);

  // A routine that raises also leaves the cursor closed; the failure travels on.
  sqlet::Rows rows2 = one->Query("SELECT id FROM fr ORDER BY id");
  EXPECT_EQ(ErrorOf([&] { sqlet::FetchRow(rows2, [](Record&) -> bool { throw std::runtime_error("stop"); }); }),
            "stop");
  EXPECT_TRUE(rows2.closed());

  got.clear();
  sqlet::Rows rows3 = one->Query("SELECT id FROM fr ORDER BY id");
  sqlet::FetchRow(rows3, [&](Record& r) {
    got.push_back(r.Str("id"));
    return true;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(SqletDb, CursorErrorAfterTheFirstRowsRaises) {
  pool_->Exec("CREATE TABLE ce (id INT PRIMARY KEY)");
  pool_->Exec("CREATE TABLE ce2 (k INT)");
  pool_->Exec("INSERT INTO ce VALUES (1), (2)");
  pool_->Exec("INSERT INTO ce2 VALUES (1), (2), (2)");
  auto one = OwnPool({.max_open = 1, .max_idle = 1, .acquire_timeout = 50ms});
  // The subquery yields one row for id 1 and two for id 2: the server fails mid-stream.
  sqlet::Rows rows = one->Query("SELECT id, (SELECT k FROM ce2 WHERE k=ce.id) AS k FROM ce ORDER BY id");
  int calls = 0;
  std::string err = ErrorOf([&] {
    sqlet::FetchRow(rows, [&](Record&) {
      ++calls;
      return true;
    });
  });
  EXPECT_EQ(err, "Error 1242 (21000): Subquery returns more than 1 row");
  EXPECT_LE(calls, 1);
  EXPECT_TRUE(rows.closed());
  EXPECT_EQ(one->QueryRow("SELECT 5 AS n")->Int("n"), 5);
}

TEST_F(SqletDb, UpdateRows) {
  pool_->Exec(
      "CREATE TABLE sync_resource_queue (id VARCHAR(32) NOT NULL, meta_no VARCHAR(32) NULL, status INT NULL, "
      "note VARCHAR(32) NULL)");
  auto reset = [&] {
    pool_->Exec("DELETE FROM sync_resource_queue");
    pool_->Exec(
        "INSERT INTO sync_resource_queue VALUES ('a','m1',1,'x'), ('a','m2',1,'x'), ('b',NULL,1,'x'), "
        "('b','',1,'x')");
  };
  auto state = [&] {
    std::string out;
    sqlet::Rows rows = pool_->Query("SELECT * FROM sync_resource_queue ORDER BY id, meta_no");
    sqlet::FetchRow(rows, [&](Record& r) {
      out += r.Str("id") + "/" + (r.Find("meta_no")->IsNull() ? "NULL" : r.Str("meta_no")) + "=" + r.Str("status") +
             (r.Find("note")->IsNull() ? ",NULL" : "," + r.Str("note")) + " ";
      return true;
    });
    return out;
  };
  const std::string initial = "a/m1=1,x a/m2=1,x b/NULL=1,x b/=1,x ";
  struct Case {
    const char* name;
    std::vector<Record> rows;
    std::vector<std::string> keys;
    int64_t want_total;
    std::string want_state;
  } cases[] = {
      {"one row, two keys", {{{"id", "a"}, {"meta_no", "m1"}, {"status", 2}}}, {"id", "meta_no"}, 1,
       "a/m1=2,x a/m2=1,x b/NULL=1,x b/=1,x "},
      {"unchanged value still counts as matched", {{{"id", "a"}, {"meta_no", "m1"}, {"status", 1}}},
       {"id", "meta_no"}, 1, initial},
      {"null key matches IS NULL, not ''", {{{"id", "b"}, {"meta_no", nullptr}, {"status", 3}}}, {"id", "meta_no"}, 1,
       "a/m1=1,x a/m2=1,x b/NULL=3,x b/=1,x "},
      {"missing key matches IS NULL", {{{"id", "b"}, {"status", 4}}}, {"id", "meta_no"}, 1,
       "a/m1=1,x a/m2=1,x b/NULL=4,x b/=1,x "},
      {"null value is set to NULL", {{{"id", "a"}, {"note", nullptr}, {"status", 5}}}, {"id"}, 2,
       "a/m1=5,NULL a/m2=5,NULL b/NULL=1,x b/=1,x "},
      {"only-key rows are skipped; totals add up",
       {{{"id", "a"}, {"meta_no", "m1"}}, {{"id", "a"}, {"meta_no", "m2"}, {"status", 6}}, {{"id", "b"}, {"status", 7}}},
       {"id", "meta_no"}, 2, "a/m1=1,x a/m2=6,x b/NULL=7,x b/=1,x "},
      {"no match", {{{"id", "zz"}, {"status", 8}}}, {"id"}, 0, initial},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    EXPECT_EQ(sqlet::UpdateRows(*pool_, "sync_resource_queue", c.rows, c.keys), c.want_total);
    EXPECT_EQ(state(), c.want_state);
    for (const Record& r : c.rows)
      for (const std::string& k : c.keys) EXPECT_FALSE(r.Has(k)) << "key " << k << " left in the caller's row";
  }

  // Given the pool, all rows share one transaction: a failing row undoes the ones before.
  reset();
  std::vector<Record> rows = {{{"id", "a"}, {"status", 9}}, {{"id", "b"}, {"no_such_column", 1}}};
  std::string err = ErrorOf([&] { sqlet::UpdateRows(*pool_, "sync_resource_queue", rows, {"id"}); });
  // The tail of the message ("in 'field list'", "in 'SET'") differs between servers.
  EXPECT_EQ(err.rfind("Error 1054 (42S22): Unknown column 'no_such_column'", 0), 0u) << err;
  EXPECT_EQ(state(), initial);

  // Given a transaction, the owner decides.
  {
    sqlet::Tx tx = pool_->BeginTx();
    std::vector<Record> in_tx = {{{"id", "a"}, {"status", 9}}};
    EXPECT_EQ(sqlet::UpdateRows(tx, "sync_resource_queue", in_tx, {"id"}), 2);
    EXPECT_EQ(tx.QueryRow("SELECT COUNT(*) AS n FROM sync_resource_queue WHERE status=9")->Int("n"), 2);
    EXPECT_TRUE(tx.open());
    tx.Rollback();
  }
  EXPECT_EQ(state(), initial);
}

TEST_F(SqletDb, BeginCommitsOrRollsBack) {
  pool_->Exec("CREATE TABLE tx_t (id INT PRIMARY KEY)");
  bool followed = false;
  sqlet::Begin(
      *pool_, [](sqlet::Tx& tx) { tx.Exec("INSERT INTO tx_t VALUES (?)", {1}); },
      [&] {
        // Runs after the commit: another connection sees the row.
        followed = true;
        EXPECT_EQ(Count("tx_t"), 1);
      });
  EXPECT_TRUE(followed);

  struct Boom : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  followed = false;
  try {
    sqlet::Begin(
        *pool_,
        [](sqlet::Tx& tx) {
          tx.Exec("INSERT INTO tx_t VALUES (?)", {2});
          throw Boom("body failed");
        },
        [&] { followed = true; });
    ADD_FAILURE() << "no exception";
  } catch (const Boom& e) {  // the same exception, not a wrapper
    EXPECT_STREQ(e.what(), "body failed");
  }
  EXPECT_FALSE(followed);
  EXPECT_EQ(Count("tx_t"), 1);

  // A driver failure in the body rolls back too.
  EXPECT_EQ(ErrorOf([&] {
              sqlet::Begin(*pool_, [](sqlet::Tx& tx) {
                tx.Exec("INSERT INTO tx_t VALUES (3)");
                tx.Exec("INSERT INTO tx_t VALUES (1)");
              });
            }),
            "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'");
  EXPECT_EQ(Count("tx_t"), 1);

  // A Tx dropped without Commit rolls back; one ended twice raises.
  {
    sqlet::Tx tx = pool_->BeginTx();
    tx.Exec("INSERT INTO tx_t VALUES (4)");
  }
  EXPECT_EQ(Count("tx_t"), 1);
  sqlet::Tx tx = pool_->BeginTx();
  tx.Commit();
  EXPECT_EQ(ErrorOf([&] { tx.Commit(); }), "sqlet: the transaction has already been committed or rolled back");
  EXPECT_EQ(ErrorOf([&] { tx.Exec("SELECT 1"); }), "sqlet: the transaction has already been committed or rolled back");
}

TEST_F(SqletDb, TransactionCursorMustBeClosedFirst) {
  pool_->Exec("CREATE TABLE txc (id INT PRIMARY KEY)");
  pool_->Exec("INSERT INTO txc VALUES (1), (2)");
  sqlet::Tx tx = pool_->BeginTx();
  sqlet::Rows rows = tx.Query("SELECT id FROM txc ORDER BY id");
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(ErrorOf([&] { tx.Exec("DELETE FROM txc"); }),
            "sqlet: a cursor is still open on this connection; close it first");
  rows.Close();
  EXPECT_EQ(tx.Exec("DELETE FROM txc WHERE id=?", {1}).rows_affected, 1);
  // Ending the transaction closes its open cursor; reading on raises.
  sqlet::Rows rows2 = tx.Query("SELECT id FROM txc");
  tx.Commit();
  EXPECT_EQ(ErrorOf([&] { rows2.Next(); }), "sqlet: the cursor was closed when its transaction ended");
  EXPECT_EQ(Count("txc"), 1);
}

TEST_F(SqletDb, KilledIdleConnectionIsReplaced) {
  auto pool = OwnPool({.max_open = 2, .max_idle = 2});
  const int64_t first = pool->QueryRow("SELECT CONNECTION_ID() AS id")->Int("id");
  ASSERT_EQ(pool->Stats().idle, 1);
  pool_->Exec("KILL ?", {first});
  WaitGone(first);

  auto r = pool->QueryRow("SELECT CONNECTION_ID() AS id");
  ASSERT_TRUE(r);
  EXPECT_NE(r->Int("id"), first);
  EXPECT_EQ(pool->Stats().open, 1);  // the dead one was dropped, not kept beside the new one
}

TEST_F(SqletDb, KilledConnectionInsideATransactionIsNotRetried) {
  pool_->Exec("CREATE TABLE killed_tx (id INT PRIMARY KEY)");
  auto pool = OwnPool({.max_open = 2, .max_idle = 2});
  {
    sqlet::Tx tx = pool->BeginTx();
    tx.Exec("INSERT INTO killed_tx VALUES (1)");
    const int64_t id = tx.QueryRow("SELECT CONNECTION_ID() AS id")->Int("id");
    pool_->Exec("KILL ?", {id});
    WaitGone(id);
    try {
      tx.Exec("INSERT INTO killed_tx VALUES (2)");
      ADD_FAILURE() << "statement on a killed transaction succeeded";
    } catch (const sqlet::DriverError& e) {
      EXPECT_TRUE(sqlet::IsConnectionLost(e.code())) << e.what();
    }
  }
  EXPECT_EQ(Count("killed_tx"), 0);
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_EQ(pool->QueryRow("SELECT 1 AS one")->Int("one"), 1);
}

TEST_F(SqletDb, WaitsForAFreeConnectionUpToTheLimit) {
  auto one = OwnPool({.max_open = 1, .max_idle = 1, .acquire_timeout = 20ms});
  sqlet::Rows held = one->Query("SELECT 1");
  EXPECT_EQ(one->Stats().waits, 0);
  EXPECT_EQ(ErrorOf([&] { one->Exec("SELECT 2"); }), "sqlet: no database connection became free within 20 ms (1 open)");
  held.Close();
  EXPECT_EQ(one->QueryRow("SELECT 2 AS n")->Int("n"), 2);
  // Only the caller that found the connection taken counted as a wait.
  sqlet::PoolStats st = one->Stats();
  EXPECT_EQ(st.waits, 1);
  EXPECT_EQ(st.max_open, 1);
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.idle, 1);
}

TEST_F(SqletDb, ConcurrentUse) {
  pool_->Exec("CREATE TABLE conc (worker INT, seq INT, hits INT DEFAULT 0, PRIMARY KEY (worker, seq))");
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  // Fewer connections than threads, so callers also wait for each other.
  auto pool = OwnPool({.max_open = 3, .max_idle = 3});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      try {
        for (int i = 0; i < kRounds; ++i) {
          pool->Exec("INSERT INTO conc (worker, seq) VALUES (?, ?)", {w, i});
          std::vector<Record> rows = {{{"worker", w}, {"seq", i}, {"hits", i}}};
          if (sqlet::UpdateRows(*pool, "conc", rows, {"worker", "seq"}) != 1) ++failures;
          if (pool->QueryRow("SELECT COUNT(*) AS n FROM conc WHERE worker=?", {w})->Int("n") != i + 1) ++failures;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "worker " << w << ": " << e.what();
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("conc"), kThreads * kRounds);
  auto sum = pool_->QueryRow("SELECT SUM(hits) AS s FROM conc");
  EXPECT_EQ(sum->Int("s"), kThreads * (kRounds * (kRounds - 1) / 2));
  EXPECT_LE(pool->Stats().open, 3);
}

// Work run on the pool that loses a deadlock is rerun and succeeds; the transaction it met
// goes on untouched: a statement of its own, and UpdateRows (its own transaction, whose rows
// lose their key columns in a run, so a rerun must start again from the caller's rows).
TEST_F(SqletDb, WorkThatLosesADeadlockIsRerun) {
  pool_->Exec("CREATE TABLE dl (id INT PRIMARY KEY, v INT NOT NULL)");
  pool_->Exec("CREATE TABLE dl_weight (id INT PRIMARY KEY)");
  auto deadlocks = [&] {
    return pool_->QueryRow("SHOW GLOBAL STATUS LIKE 'Innodb_deadlocks'")->Int("Value");
  };
  struct Case {
    const char* name;
    const char* waiting;  // LIKE pattern of the victim's statement while it waits
    std::function<int64_t()> victim;  // locks row 1, then waits for row 2; returns rows matched
    int64_t want_v;                   // v of both rows at the end
  };
  const Case cases[] = {
      {"statement", "UPDATE dl SET v = v + 1", [&] { return pool_->Exec("UPDATE dl SET v = v + 1").rows_affected; },
       11},
      {"UpdateRows",
       "UPDATE `dl` SET%",
       [&] {
         std::vector<Record> rows(2);
         for (int i = 0; i < 2; ++i) {
           rows[i].Set("id", std::to_string(i + 1));
           rows[i].Set("v", "5");
         }
         return sqlet::UpdateRows(*pool_, "dl", rows, {"id"});
       },
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pool_->Exec("DELETE FROM dl");
    pool_->Exec("DELETE FROM dl_weight");
    pool_->Exec("INSERT INTO dl VALUES (1, 0), (2, 0)");
    const int64_t before = deadlocks();

    sqlet::Tx tx = pool_->BeginTx();
    // Weight, so that the server picks the victim's work to roll back.
    tx.Exec("INSERT INTO dl_weight SELECT seq FROM seq_1_to_200");
    tx.Exec("UPDATE dl SET v = v + 10 WHERE id = 2");
    std::string error;
    int64_t matched = -1;
    std::thread victim([&] {
      try {
        matched = c.victim();
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    bool waiting = false;
    for (int i = 0; i < 500 && !waiting; ++i) {
      // Still running after a second: it is waiting for the transaction's row.
      waiting = pool_->QueryRow("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST "
                                "WHERE INFO LIKE ? AND TIME >= 1",
                                {c.waiting})
                    ->Int("n") > 0;
      if (!waiting) std::this_thread::sleep_for(10ms);
    }
    if (!waiting) {
      tx.Rollback();
      victim.join();
      ADD_FAILURE() << "the victim never waited for the transaction's row: " << error;
      continue;
    }
    tx.Exec("UPDATE dl SET v = v + 10 WHERE id = 1");  // closes the cycle
    tx.Commit();
    victim.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(matched, 2);
    EXPECT_GE(deadlocks(), before + 1);
    for (int id : {1, 2}) EXPECT_EQ(pool_->QueryRow("SELECT v FROM dl WHERE id = ?", {id})->Int("v"), c.want_v) << id;
    EXPECT_EQ(Count("dl_weight"), 200);
  }
}

}  // namespace

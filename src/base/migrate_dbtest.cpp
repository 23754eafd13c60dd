// The migration runner against MariaDB: each migration runs once per database even when
// instances start together, a half-done migration is finished by a rerun, a failed or
// abandoned claim does not block the next start, and a database of the previous release keeps
// every row.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/migrate.h"
#include "base/store.h"
#include "sqlet/sqlet.h"
#include "support/svcdb.h"
#include "support/testdb.h"

namespace {

// Yields -1 when the query returns no row, so a missing row never passes for a count of zero.
int64_t Count(sqlet::Pool& db, const std::string& query) {
  auto r = db.QueryRow(query);
  return r ? r->Int("n") : -1;
}

// Returns what runMigrations printed; since it prints one line per migration this call ran, ""
// means it ran none.
std::string Migrate(sqlet::Pool& db, const std::vector<base::Migration>& list, base::MigrateOptions o = {}) {
  std::ostringstream out;
  base::runMigrations(db, list, out, o);
  return out.str();
}

class MigrateDb : public ::testing::Test {
 protected:
  svcdb::ServiceDb db_{"migrate"};
};

TEST_F(MigrateDb, EveryServiceMigrationIsDoneOnceAndASecondStartRunsNothing) {
  sqlet::Pool& db = db_.Pool();
  const auto list = base::ServiceMigrations();
  // The scratch database went through the start-up steps.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) AS n FROM schema_version WHERE done IS NOT NULL"),
            static_cast<int64_t>(list.size()));
  // Every migration is already marked done, so a second start prints nothing.
  std::ostringstream out;
  base::migrate(db, out);
  EXPECT_EQ(out.str(), "");
}

TEST_F(MigrateDb, AHalfDoneMigrationIsFinishedByTheRerun) {
  sqlet::Pool& db = db_.Pool();
  const char* text =
      "CREATE TABLE IF NOT EXISTS mig_a (id INT NOT NULL PRIMARY KEY) ENGINE=InnoDB;\n"
      "ALTER TABLE mig_a ADD COLUMN note VARCHAR(20) NULL;\n"
      "CREATE INDEX note ON mig_a (note);\n";
  // A start that died after the first two steps (DDL commits on its own) and its claim with it.
  db.Exec("CREATE TABLE mig_a (id INT NOT NULL PRIMARY KEY) ENGINE=InnoDB");
  // With the column already there, the rerun's kAddColumn step is skipped; run as written it would
  // fail on the duplicate column.
  db.Exec("ALTER TABLE mig_a ADD COLUMN note VARCHAR(20) NULL");
  // Claimed 1000 seconds ago and never marked done: older than the default stale of 300 seconds,
  // so the next start takes it over.
  db.Exec("INSERT INTO schema_version (version, name, owner, claimed) VALUES "
          "(900, 'a', 'dead', NOW() - INTERVAL 1000 SECOND)");
  EXPECT_EQ(Migrate(db, {base::MigrationFromText(900, "a", text)}), "init migration: 0900 a\n");
  EXPECT_EQ(Count(db, "SELECT COUNT(*) AS n FROM information_schema.statistics WHERE table_schema = DATABASE() "
                      "AND table_name = 'mig_a' AND index_name = 'note'"),
            1);
  // The owner check shows the claim was taken over by this start, not merely marked done under the
  // dead owner.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) AS n FROM schema_version WHERE version = 900 AND done IS NOT NULL "
                      "AND owner <> 'dead'"),
            1);
  // The version is already done, so the same migration is not run or printed again.
  EXPECT_EQ(Migrate(db, {base::MigrationFromText(900, "a", text)}), "");
}

TEST_F(MigrateDb, ALiveClaimIsWaitedForAndNeverRunTwice) {
  sqlet::Pool& db = db_.Pool();
  db.Exec("CREATE TABLE mig_runs (at INT) ENGINE=InnoDB");
  // Not idempotent on purpose: a second run would show as a second row.
  std::vector<base::Migration> list = {{910, "count", [](sqlet::Pool& p) {
                                          // Holding the claim for 300 ms gives the other instances
                                          // time to find it and wait, which the 20 ms poll then
                                          // notices soon after the mark.
                                          std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                          p.Exec("INSERT INTO mig_runs VALUES (1)");
                                        }}};
  base::MigrateOptions o;
  o.poll = std::chrono::milliseconds(20);
  constexpr int kInstances = 4;
  std::vector<std::unique_ptr<sqlet::Pool>> pools;
  // One pool per simulated instance, each on its own connection, so the claims race as separate
  // clients do.
  for (int i = 0; i < kInstances; ++i) pools.push_back(db_.Dsn().Connect());
  std::vector<std::string> outs(kInstances);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kInstances; ++i)
    threads.emplace_back([&, i] {
      try {
        // Each thread writes only its own slot of outs; failures is atomic because all threads may
        // bump it.
        outs[i] = Migrate(*pools[i], list, o);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Exactly one row proves the non-idempotent body ran once, whichever instance won the claim.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) AS n FROM mig_runs"), 1);
  int printed = 0;
  // A bool adds 0 or 1, so printed counts the instances whose output names the migration; only the
  // runner prints it.
  for (const std::string& s : outs) printed += s == "init migration: 0910 count\n";
  EXPECT_EQ(printed, 1);
}

TEST_F(MigrateDb, AFreshForeignClaimIsNotTakenOver) {
  sqlet::Pool& db = db_.Pool();
  // Claimed now, so younger than stale and not taken over; give_up of one second turns the wait
  // into an error quickly.
  db.Exec("INSERT INTO schema_version (version, name, owner, claimed) VALUES (920, 'b', 'alive', NOW())");
  bool ran = false;
  base::MigrateOptions o;
  o.poll = std::chrono::milliseconds(20);
  o.give_up = std::chrono::seconds(1);
  try {
    Migrate(db, {{920, "b", [&](sqlet::Pool&) { ran = true; }}}, o);
    ADD_FAILURE() << "returned while another instance holds the claim";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("still being run"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(ran);
}

TEST_F(MigrateDb, AFailedMigrationReleasesItsClaimAndStopsTheLaterOnes) {
  sqlet::Pool& db = db_.Pool();
  bool later_ran = false;
  std::vector<base::Migration> list = {
      base::MigrationFromText(930, "broken", "CREATE TABLE IF NOT EXISTS mig_c (id INT) ENGINE=InnoDB;\n"
                                             "ALTER TABLE mig_missing ADD COLUMN x INT NULL;\n"),
      {931, "later", [&](sqlet::Pool&) { later_ran = true; }},
  };
  EXPECT_ANY_THROW(Migrate(db, list));
  EXPECT_FALSE(later_ran);
  // No row at or above 930: the failed claim was released and 931 was never claimed, so the next
  // start need not wait for staleness.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) AS n FROM schema_version WHERE version >= 930"), 0);
  // Mended (the table it needed now exists): the next start runs both at once, no stale wait.
  db.Exec("CREATE TABLE mig_missing (id INT) ENGINE=InnoDB");
  // The first step is CREATE TABLE IF NOT EXISTS and the column is still missing, so both steps of
  // 930 run and then 931.
  EXPECT_EQ(Migrate(db, list), "init migration: 0930 broken\ninit migration: 0931 later\n");
  EXPECT_TRUE(later_ran);
}

// A value a column of this type accepts, as SQL text.
std::string SampleValue(const sqlet::Record& c) {
  const std::string type = c.Str("data_type");
  const std::string full = c.Str("column_type");
  // Matches every integer type name (tinyint, bigint, ...), all of which accept 1.
  if (type.find("int") != std::string::npos || type == "bit") return "1";
  if (type == "decimal" || type == "double" || type == "float") return "1.5";
  if (type == "date") return "'2026-01-02'";
  if (type == "datetime" || type == "timestamp") return "'2026-01-02 03:04:05'";
  if (type == "time") return "'01:02:03'";
  if (type == "enum" || type == "set") {
    size_t a = full.find('\'');
    // The first enum or set member with its quotes: for "enum('on','off')" a is 5, the next quote
    // is at 8, and the substring of length 4 is "'on'".
    return full.substr(a, full.find('\'', a + 1) - a + 1);
  }
  // Text, JSON (longtext with a validity check on MariaDB), binary: "{}" fits them all.
  const std::string len = c.Str("len");
  // A character column shorter than two cannot hold "{}", so a one-character value is used; an
  // empty len skips the check.
  if (!len.empty() && std::stoll(len) < 2) return "'v'";
  return "'{}'";
}

TEST(MigrateUpgrade, ADatabaseOfThePreviousReleaseKeepsEveryRow) {
  // Starts from an empty database, not a service one, so it can be built exactly as the earlier
  // release did.
  testdb::ScratchDb scratch("migrate_upgrade");
  auto pool = scratch.Dsn().Connect();
  sqlet::Pool& db = *pool;
  // What the release before numbered migrations did at every start.
  std::ostringstream quiet;
  base::initSchema(db, quiet);
  base::initPrimaryKeys(db, quiet);
  base::initIndexes(db, quiet);

  // Each table's columns in ordinal order as they stood before migrating; the snapshot after
  // migrating reads only these, so added columns do not disturb the comparison.
  std::map<std::string, std::vector<std::string>> columns;
  std::map<std::string, std::string> before;
  auto snapshot = [&](const std::string& table) {
    std::string list;
    for (const std::string& c : columns[table]) list += (list.empty() ? "" : ",") + sqlet::QuoteName(c);
    std::string all;
    // Ordering by every column makes the row order, and so the text, the same before and after.
    auto rows = db.Query("SELECT " + list + " FROM " + sqlet::QuoteName(table) + " ORDER BY " + list);
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      for (const std::string& c : columns[table]) all += r.Str(c) + "|";
      all += "\n";
      return true;
    });
    return all;
  };
  for (const std::string& table : base::OwnTables()) {
    std::string names, values;
    auto rows = db.Query(
        "SELECT column_name AS name, data_type, column_type, extra, "
        "CAST(character_maximum_length AS CHAR) AS len FROM information_schema.columns "
        "WHERE table_schema = DATABASE() AND table_name = ? ORDER BY ordinal_position",
        {table});
    sqlet::FetchRow(rows, [&](sqlet::Record& c) {
      const std::string name = c.Str("name");
      columns[table].push_back(name);
      const std::string extra = c.Str("extra");
      // The server fills these itself, so they are left out of the insert but still recorded for
      // the snapshot.
      if (extra.find("auto_increment") != std::string::npos || extra.find("GENERATED") != std::string::npos)
        return true;
      names += (names.empty() ? "" : ",") + sqlet::QuoteName(name);
      values += (values.empty() ? "" : ",") + SampleValue(c);
      return true;
    });
    // No columns means the table does not exist, and the insert below would fail.
    ASSERT_FALSE(columns[table].empty()) << table;
    db.Exec("INSERT INTO " + sqlet::QuoteName(table) + " (" + names + ") VALUES (" + values + ")");
    before[table] = snapshot(table);
    ASSERT_NE(before[table], "") << table;
  }

  std::ostringstream out;
  base::initSchema(db, out);
  // As at start-up: tables first, then the migrations, of which this database has done none yet.
  base::migrate(db, out);
  // The baseline migration ran here, on a database that already had its keys and indexes, and must
  // have changed no row.
  EXPECT_NE(out.str().find("init migration: 0001 baseline\n"), std::string::npos) << out.str();
  for (const auto& [table, rows] : before) EXPECT_EQ(snapshot(table), rows) << table;
  EXPECT_EQ(Count(db, "SELECT COUNT(*) AS n FROM schema_version WHERE done IS NOT NULL"),
            static_cast<int64_t>(base::ServiceMigrations().size()));
}

}  // namespace

// How migration files are split into steps and which steps get an existence check.
#include <gtest/gtest.h>

#include <string>

#include "base/migrate.h"

namespace {

using Kind = base::MigrationStep::Kind;

TEST(ParseMigration, ClassifiesEachStatement) {
  const std::string text =
      "-- accounts of the consoles\n"
      "CREATE TABLE IF NOT EXISTS account (\n"
      "  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,\n"
      "  login VARCHAR(64) NOT NULL\n"
      ");\n"
      "\n"
      "ALTER TABLE login_session ADD COLUMN account_id BIGINT NULL;\n"
      "alter table `download_log` add column `quota` DECIMAL(10,2) NOT NULL DEFAULT 0;\n"
      "CREATE UNIQUE INDEX login ON account (login);\n"
      "create index by_time on audit (at, login);\n"
      "INSERT IGNORE INTO setting (k, v) VALUES ('a', 'b');\n";
  auto steps = base::ParseMigration(text);
  struct Want {
    Kind kind;
    const char* table;
    const char* name;
    const char* sql_start;
  };
  const Want want[] = {
      {Kind::kRun, "", "", "CREATE TABLE IF NOT EXISTS account ( id BIGINT"},
      {Kind::kAddColumn, "login_session", "account_id", "ALTER TABLE login_session ADD COLUMN account_id BIGINT NULL"},
      {Kind::kAddColumn, "download_log", "quota", "alter table `download_log`"},
      {Kind::kCreateIndex, "account", "login", "CREATE UNIQUE INDEX login ON account (login)"},
      {Kind::kCreateIndex, "audit", "by_time", "create index by_time"},
      {Kind::kRun, "", "", "INSERT IGNORE INTO setting"},
  };
  ASSERT_EQ(steps.size(), std::size(want));
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].sql);
    EXPECT_EQ(steps[i].kind, want[i].kind);
    EXPECT_EQ(steps[i].table, want[i].table);
    EXPECT_EQ(steps[i].name, want[i].name);
    EXPECT_EQ(steps[i].sql.rfind(want[i].sql_start, 0), 0u);
    EXPECT_NE(steps[i].sql.back(), ';');
  }
  EXPECT_EQ(steps[0].sql, "CREATE TABLE IF NOT EXISTS account ( id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
                          "login VARCHAR(64) NOT NULL )");
}

TEST(ParseMigration, RefusesWhatCannotBeRerun) {
  const char* bad[] = {
      // Two columns in one statement: a rerun after the first would fail on the second.
      "ALTER TABLE t ADD COLUMN a INT NULL, ADD COLUMN b INT NULL;\n",
      // Anything else an ALTER TABLE might do is not an addition with a check.
      "ALTER TABLE t DROP COLUMN a;\n",
      "ALTER TABLE t MODIFY a BIGINT;\n",
      // A statement that never ends.
      "CREATE TABLE IF NOT EXISTS t (a INT)\n",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_ANY_THROW(base::ParseMigration(text));
  }
}

TEST(ServiceMigrations, BaselineFirstThenEveryFileInOrder) {
  auto list = base::ServiceMigrations();  // parses every file: a malformed one raises here
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].version, 1);
  EXPECT_EQ(list[0].name, "baseline");
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].version, list[i].version) << list[i].name;
}

}  // namespace

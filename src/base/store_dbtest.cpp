// The start-up step that gives the service's own tables a primary key: which key it picks,
// that it leaves tables of other owners alone, and that running it again changes nothing.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/store.h"
#include "sqlet/sqlet.h"
#include "support/svcdb.h"

namespace {

class PrimaryKeyDb : public ::testing::Test {
 protected:
  // The primary key's columns, "" when the table has none.
  std::string PrimaryKey(const std::string& table) {
    auto r = db_.Pool().QueryRow(
        "SELECT COALESCE(GROUP_CONCAT(column_name ORDER BY seq_in_index SEPARATOR ','), '') AS cols "
        "FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = ? "
        "AND index_name = 'PRIMARY'",
        {table});
    return r ? r->Str("cols") : "";
  }
  std::string Run() {
    std::ostringstream out;
    base::initPrimaryKeys(db_.Pool(), out);
    return out.str();
  }

  svcdb::ServiceDb db_{"primary_keys"};
};

TEST_F(PrimaryKeyDb, EveryOwnTableHasOneAfterStartUp) {
  // The scratch database went through the same steps as start-up.
  for (const std::string& t : base::OwnTables()) EXPECT_NE(PrimaryKey(t), "") << t;
  // sync_resource is defined with a unique NOT NULL id only: that key became the primary key
  // and no second index on id is left behind.
  EXPECT_EQ(PrimaryKey("sync_resource"), "id");
  auto uniques = db_.Pool().QueryRow(
      "SELECT COUNT(DISTINCT index_name) AS n FROM information_schema.statistics "
      "WHERE table_schema = DATABASE() AND table_name = 'sync_resource' AND non_unique = 0");
  EXPECT_EQ(uniques->Int("n"), 1);
  EXPECT_EQ(Run(), "");
}

TEST_F(PrimaryKeyDb, AddsTheMissingKeyOnceAndOnlyToOwnTables) {
  sqlet::Pool& db = db_.Pool();
  // Own tables recreated as an older or hand-made database might hold them.
  db.Exec("DROP TABLE sync_resource");
  db.Exec("CREATE TABLE sync_resource (id VARCHAR(128) NOT NULL, biotope VARCHAR(128), UNIQUE KEY `id` (`id`)) "
          "ENGINE=InnoDB");
  db.Exec("DROP TABLE vidcamera");
  db.Exec("CREATE TABLE vidcamera (name VARCHAR(32), zorid BIGINT, UNIQUE KEY nz (name, zorid)) ENGINE=InnoDB");
  db.Exec("INSERT INTO vidcamera VALUES ('a', 1), ('b', 2)");
  // A table of the upstream platform without a key: never altered.
  db.Exec("CREATE TABLE upstream_log (msg VARCHAR(32)) ENGINE=InnoDB");

  EXPECT_EQ(Run(), "init primary key: sync_resource(id)\ninit primary key: vidcamera(ranvel_row_id)\n");
  EXPECT_EQ(PrimaryKey("sync_resource"), "id");
  // The unique key has a nullable column, so it cannot be the primary key: the table got a
  // hidden row id, and the visible columns and INSERTs without a column list are unchanged.
  EXPECT_EQ(PrimaryKey("vidcamera"), "ranvel_row_id");
  db.Exec("INSERT INTO vidcamera VALUES ('c', 3)");
  auto star = db.QueryRow("SELECT * FROM vidcamera WHERE name = 'c'");
  ASSERT_TRUE(star.has_value());
  EXPECT_EQ(star->Str("zorid"), "3");
  EXPECT_FALSE(star->Has("ranvel_row_id"));
  EXPECT_EQ(db.QueryRow("SELECT COUNT(DISTINCT ranvel_row_id) AS n FROM vidcamera")->Int("n"), 3);
  EXPECT_EQ(PrimaryKey("upstream_log"), "");

  // A second start-up finds nothing to do.
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(PrimaryKey("vidcamera"), "ranvel_row_id");
}

}  // namespace

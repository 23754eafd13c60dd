// The lookup indexes that keep closing an on-demand request on arrival independent of the size
// of sync_resource: created at start-up when missing, never twice, and used by the statements.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/store.h"
#include "sqlet/sqlet.h"
#include "support/svcdb.h"

namespace {

class IngestIndexDb : public ::testing::Test {
 protected:
  // Index name -> its columns in order, for sync_resource.
  std::map<std::string, std::string> Indexes() {
    std::map<std::string, std::string> out;
    sqlet::Rows rows = db_.Pool().Query(
        "SELECT index_name AS name, GROUP_CONCAT(column_name ORDER BY seq_in_index SEPARATOR ',') AS cols "
        "FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = 'sync_resource' "
        "GROUP BY index_name");
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      out[r.Str("name")] = r.Str("cols");
      return true;
    });
    return out;
  }
  std::string Init() {
    std::ostringstream out;
    base::initIndexes(db_.Pool(), out);
    return out.str();
  }
  void Drop(const char* name) { db_.Pool().Exec(std::string("DROP INDEX `") + name + "` ON sync_resource"); }

  svcdb::ServiceDb db_{"ingest_index"};
};

TEST_F(IngestIndexDb, CreatedWhenMissingAndNeverTwice) {
  using Map = std::map<std::string, std::string>;
  const Map all = {{"biotope_hd_meta_no", "biotope,hd_meta_no"},
                   {"biotope_video_meta_no", "biotope,video_meta_no"},
                   {"PRIMARY", "id"},  // the unique id, made the primary key at start-up
                   {"zorid", "zorid"}};
  EXPECT_EQ(Indexes(), all);  // the test database is made as start-up makes it
  EXPECT_EQ(Init(), "");      // a second start creates nothing

  struct Case {
    const char* name;
    std::vector<const char*> drop;
    const char* before;  // a statement run first, or nullptr
    std::string printed;
    Map want;
  } cases[] = {
      {"table predating the indexes",
       {"biotope_hd_meta_no", "biotope_video_meta_no"},
       nullptr,
       "init index: sync_resource.biotope_hd_meta_no\ninit index: sync_resource.biotope_video_meta_no\n",
       all},
      {"an index with the same leading columns under another name is kept, not doubled",
       {"biotope_video_meta_no"},
       "CREATE INDEX own_video ON sync_resource (biotope, video_meta_no, zorid)",
       "",
       {{"biotope_hd_meta_no", "biotope,hd_meta_no"},
        {"own_video", "biotope,video_meta_no,zorid"},
        {"PRIMARY", "id"},
        {"zorid", "zorid"}}},
      {"an index on fewer columns does not count",
       {"biotope_hd_meta_no", "own_video"},
       "CREATE INDEX own_biotope ON sync_resource (biotope)",
       "init index: sync_resource.biotope_hd_meta_no\ninit index: sync_resource.biotope_video_meta_no\n",
       {{"biotope_hd_meta_no", "biotope,hd_meta_no"},
        {"biotope_video_meta_no", "biotope,video_meta_no"},
        {"own_biotope", "biotope"},
        {"PRIMARY", "id"},
        {"zorid", "zorid"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* d : c.drop) Drop(d);
    if (c.before) db_.Pool().Exec(c.before);
    EXPECT_EQ(Init(), c.printed);
    EXPECT_EQ(Indexes(), c.want);
  }
}

// The statements that close a request on arrival look rows up through the indexes.
TEST_F(IngestIndexDb, ArrivalUpdatesUseTheIndexes) {
  for (int i = 0; i < 200; ++i) {
    db_.Pool().Exec("INSERT INTO sync_resource (id, biotope, hd_meta_no, video_meta_no) VALUES (?, ?, ?, ?)",
                    {"r" + std::to_string(i), "H" + std::to_string(i % 20) + "-C1", "P-" + std::to_string(i),
                     "V-" + std::to_string(i)});
  }
  db_.Pool().Exec("ANALYZE TABLE sync_resource");
  struct Case {
    const char* update;
    const char* key;
  } cases[] = {
      {"UPDATE sync_resource SET hd_state=3,hd_ts=1 WHERE biotope='H3-C1' AND hd_meta_no='P-3'", "biotope_hd_meta_no"},
      {"UPDATE sync_resource SET video_state=3,video_ts=1 WHERE biotope='H3-C1' AND video_meta_no='V-3'",
       "biotope_video_meta_no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    auto plan = db_.Pool().QueryRow(std::string("EXPLAIN ") + c.update);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->Str("key"), c.key);
  }
}

}  // namespace

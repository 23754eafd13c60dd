// Several binaries on the Galera cluster of scripts/cluster (RANVEL_E2E_CLUSTER, see
// e2e::ClusterHosts): a login on one instance is good on another, and when the instance that
// runs the workers dies together with its database node, the other takes the work over with
// nothing lost and nothing done twice. Skipped outside the cluster (scripts/cluster test runs it).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "fault/inputs.h"
#include "openapi/testing/fake_partner.h"
#include "sqlet/sqlet.h"
#include "support/testdb.h"

namespace {

namespace fs = std::filesystem;
using e2e::Reply;
using e2e::Service;
using fault::Camera;
using fault::CameraFile;
using fault::FilesBelow;
using fault::Join;
using openapi_testing::FakePartner;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

#define CLUSTER_ONLY()                                                                        \
  do {                                                                                        \
    if (e2e::ClusterHosts().size() < 3)                                                       \
      GTEST_SKIP() << "needs the 3-node cluster: run scripts/cluster test";                   \
  } while (0)

void Figures(const std::string& text) { std::cout << "[ figures  ] " << text << std::endl; }

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs scripts/cluster with the arguments; its exit status.
int ClusterScript(const std::string& args) {
  std::string cmd = e2e::SourceDir() + "/scripts/cluster " + args + " >>" +
                    (fs::temp_directory_path() / "ranvel_cluster_test.log").string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A pool on the scratch database through one node of the cluster.
std::unique_ptr<sqlet::Pool> PoolOn(const std::string& host, const std::string& db) {
  sqlet::DSN dsn = testdb::ServerDsn();
  dsn.host = host;
  dsn.db = db;
  return dsn.Connect();
}

int64_t CountOn(sqlet::Pool& p, const std::string& sql, const sqlet::Args& args = {}) {
  for (int attempt = 0;; ++attempt) {
    try {
      auto r = p.QueryRow(sql, args);
      return r ? r->Int("n") : -1;
    } catch (const std::exception&) {
      if (attempt == 10) throw;
      std::this_thread::sleep_for(milliseconds(300));
    }
  }
}

// The instances holding each lease now: lease name -> owner, only leases not yet expired.
std::map<std::string, std::string> Holders(sqlet::Pool& p) {
  std::map<std::string, std::string> out;
  try {
    sqlet::Rows rows = p.Query("SELECT name, owner FROM worker_lease");
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      out[r.Str("name")] = r.Str("owner");
      return true;
    });
  } catch (const std::exception& e) {
    out["(error)"] = e.what();
  }
  return out;
}

// The default instance name ends in ":<http port>".
bool Owns(const std::string& owner, const Service& s) {
  const std::string tail = ":" + std::to_string(s.Port());
  return owner.size() >= tail.size() && owner.compare(owner.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Cluster, TokenFromOneInstanceIsAcceptedByTheOtherAndAWrongOneByNeither) {
  CLUSTER_ONLY();
  const std::vector<std::string> hosts = e2e::ClusterHosts();
  Service::Options oa;
  oa.twin = false;
  Service a(oa);
  Service::Options ob;
  ob.peer = &a;
  ob.overrides["db_host"] = hosts[1];
  Service b(ob);
  const std::string token = a.Login();
  auto code = [](Service& s, const std::string& t) {
    Reply r = s.Get("/api/ui/menu?t=" + t);
    return std::make_pair(r.status, r.Json().at("code").as_int64());
  };
  // Within a second of the login the other node has the row.
  std::pair<int, int64_t> on_b;
  auto t0 = Clock::now();
  while (Since(t0) < 1.0 && (on_b = code(b, token)).second != 200) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(on_b, std::make_pair(200, int64_t{200})) << "token from the instance on " << hosts[0]
                                                     << " used on the instance on " << hosts[1];
  EXPECT_EQ(code(a, token), std::make_pair(200, int64_t{200}));
  // A token made up on neither is refused by both.
  const std::string forged = std::string(token.rbegin(), token.rend());
  for (Service* s : {&a, &b}) EXPECT_EQ(code(*s, forged), std::make_pair(401, int64_t{401}));
  // A login on the second is good on the first.
  const std::string second = b.Login();
  EXPECT_EQ(code(a, second), std::make_pair(200, int64_t{200}));
}

// Download request rows, packed by the packer of whichever instance holds its lease.
const std::vector<std::string> kDownloads = {"dl-1", "dl-2", "dl-3", "dl-4"};

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(Cluster, KillingTheLeaseHolderAndItsNodeLosesNothingAndRepeatsNothing) {
  CLUSTER_ONLY();
  const std::vector<std::string> hosts = e2e::ClusterHosts();
  const int cameras = 300, heartbeats = 300;
  const std::string yaml = "cluster:\n  lease_seconds: 3\n";

  // Declared before the partner, whose threads use it until the partner is gone.
  FakePartner partner;
  // A partner that takes a little time, so that the kill finds the collector mid-pass.
  partner.On("/ircam", [](const http::Request&) {
    std::this_thread::sleep_for(milliseconds(50));
    return FakePartner::Reply{};
  });

  Service::Options oa;
  oa.twin = false;
  oa.start = false;
  oa.dump_limit = 48 * 1024;
  oa.extra_yaml = yaml;
  Service a(oa);  // on node 1 (the harness's scratch database is made through it)
  Service::Options ob;
  ob.peer = &a;
  ob.start = false;
  ob.dump_limit = 48 * 1024;
  ob.extra_yaml = yaml;
  ob.overrides["db_host"] = hosts[1];
  Service b(ob);
  // Every check goes through node 3, which stays up.
  std::unique_ptr<sqlet::Pool> db = PoolOn(hosts[2], a.DbName());

  fault::PrepareCameras(a, cameras);
  for (const char* t : {"download_log", "ext_resource"}) a.ExecFile(e2e::SourceDir() + "/schema/" + t + ".sql");
  for (const std::string& id : kDownloads)
    a.Db().Exec("INSERT INTO download_log(id,zorid,imei,filename,type,status,created) "
                "VALUES(?,9001,'','',1,0,NOW(3))",
                {id});
  std::ofstream(a.Path("openapi.yaml")) << "ircam_hb: " << partner.Url("/ircam") << "\n";
  const int64_t base =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count() - 3600000;
  for (int i = 0; i < heartbeats; ++i)
    a.Db().Exec("INSERT INTO heartbeat (device_id, props, created) VALUES (?, ?, ?)",
                {1000 + i, R"({"type":"camera","habitat":"R01-K)" + std::to_string(i) + R"(-x","power":50})",
                 base + i * 1000});

  // A first, so that it takes the leases; then B, which waits for them.
  a.Start();
  const std::vector<std::string> watched = {"ingest", "packer", "collector"};
  auto held_by = [&](const Service& s) {
    auto h = Holders(*db);
    for (const auto& name : watched)
      if (!h.count(name) || !Owns(h[name], s)) return false;
    return true;
  };
  ASSERT_TRUE(fault::Eventually([&] { return held_by(a); }, seconds(30)))
      << "leases after 30 s: " << [&] {
           std::string s;
           for (const auto& [k, v] : Holders(*db)) s += k + "=" + v + " ";
           return s;
         }();
  b.Start();

  // The camera files arrive in batches over about ten seconds.
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    for (int batch = 0; batch < 10; ++batch) {
      for (int i = batch * cameras / 10 + 1; i <= (batch + 1) * cameras / 10; ++i) fault::DropCamera(a, i);
      std::this_thread::sleep_for(milliseconds(1000));
    }
    fed = true;
  });
  struct FeederJoin {
    std::thread& t;
    ~FeederJoin() {
      if (t.joinable()) t.join();
    }
  } join_feeder{feeder};

  // Mid-way: a third of the files stored and of the heartbeats sent (the partner's pace makes
  // the heartbeats last about fifteen seconds).
  const bool midway = fault::Eventually(
      [&] {
        return CountOn(*db, "SELECT COUNT(*) AS n FROM resource") >= cameras / 3 &&
               partner.Count("/ircam") >= static_cast<size_t>(heartbeats / 3);
      },
      seconds(60));
  ASSERT_TRUE(midway) << "before the kill: resource rows " << CountOn(*db, "SELECT COUNT(*) AS n FROM resource")
                      << ", heartbeats received " << partner.Count("/ircam");
  const int64_t resources_at_kill = CountOn(*db, "SELECT COUNT(*) AS n FROM resource");
  const int64_t packed_at_kill = CountOn(*db, "SELECT COUNT(*) AS n FROM download_log WHERE status=2");
  const auto t_kill = Clock::now();
  a.Stop();  // SIGKILL
  const size_t received_at_kill = partner.Count("/ircam");
  // Node 1 comes back whatever happens below, so later tests find the whole cluster.
  struct NodeBack {
    bool down = true;
    ~NodeBack() {
      if (down) ClusterScript("start-node 1");
    }
  } node_back;
  ASSERT_EQ(ClusterScript("stop-node 1 --kill"), 0);

  // Take-over: the moment each lease names B.
  std::map<std::string, double> taken_after;
  fault::Eventually(
      [&] {
        auto h = Holders(*db);
        for (const auto& name : watched)
          if (!taken_after.count(name) && h.count(name) && Owns(h[name], b)) taken_after[name] = Since(t_kill);
        return taken_after.size() == watched.size();
      },
      seconds(60));
  std::string takeover;
  for (const auto& name : watched)
    takeover += name + " " + (taken_after.count(name) ? std::to_string(taken_after[name]) + " s" : "not taken") + "; ";
  Figures("killed at " + std::to_string(resources_at_kill) + " resource rows, " + std::to_string(packed_at_kill) +
          " downloads packed, " + std::to_string(received_at_kill) + " heartbeats received; take-over: " + takeover);
  for (const auto& name : watched) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(taken_after.count(name)) << "lease not taken over within 60 s: " << takeover;
    EXPECT_LE(taken_after[name], 30.0) << takeover;
  }

  // The work goes on: everything done, once.
  feeder.join();
  ASSERT_TRUE(fed.load());
  auto finished = [&] {
    return CountOn(*db, "SELECT COUNT(*) AS n FROM resource") == cameras &&
           CountOn(*db, "SELECT COUNT(*) AS n FROM download_log WHERE status=2") ==
               static_cast<int64_t>(kDownloads.size()) &&
           CountOn(*db, "SELECT COUNT(*) AS n FROM openapi_data WHERE type='ircam_hb' AND status=4") == heartbeats &&
           FilesBelow(a.Path("torv")).empty();
  };
  const bool done = fault::Eventually(finished, seconds(180));
  std::this_thread::sleep_for(seconds(3));  // a pass more, to see any late repeat
  Figures(std::string(done ? "all work done " : "work NOT done ") + std::to_string(Since(t_kill)) +
          " s after the kill");

  // Camera files: one row each, one closed request each, one queued open-API record per photo,
  // every body at its target, nothing left in the drop directory.
  const int photos = cameras - cameras / 5;
  const struct {
    const char* what;
    int64_t want, seen;
  } counts[] = {
      {"resource rows", cameras, CountOn(*db, "SELECT COUNT(*) AS n FROM resource")},
      {"requests closed", cameras,
       CountOn(*db, "SELECT COUNT(*) AS n FROM sync_resource WHERE hd_state=3 OR video_state=3")},
      {"open-API records queued for photos", photos,
       CountOn(*db, "SELECT COUNT(*) AS n FROM openapi_data WHERE type='ircam_data'")},
      {"downloads packed", static_cast<int64_t>(kDownloads.size()),
       CountOn(*db, "SELECT COUNT(*) AS n FROM download_log WHERE status=2")},
      {"heartbeat rows recorded", heartbeats, CountOn(*db, "SELECT COUNT(*) AS n FROM openapi_data WHERE type='ircam_hb'")},
      {"heartbeat rows delivered", heartbeats,
       CountOn(*db, "SELECT COUNT(*) AS n FROM openapi_data WHERE type='ircam_hb' AND status=4")},
  };
  for (const auto& c : counts) EXPECT_EQ(c.seen, c.want) << c.what;
  std::vector<std::string> missing;
  for (int i = 1; i <= cameras; ++i) {
    CameraFile c = Camera(i);
    if (fault::Slurp(a.Path("dfs/" + c.id)) != c.body) missing.push_back(c.id);
  }
  EXPECT_TRUE(missing.empty()) << "camera files missing at the target: " << Join(missing);
  EXPECT_TRUE(FilesBelow(a.Path("torv")).empty()) << "left in the drop directory: " << Join(FilesBelow(a.Path("torv")));

  // Each download packed by one instance, once: one log line and one archive each.
  const std::string logs = a.AllLogs() + b.AllLogs();
  for (const std::string& id : kDownloads)
    EXPECT_EQ(Occurrences(logs, "download " + id + " packed: "), 1u) << id;
  std::vector<std::string> archives;
  for (const auto& f : FilesBelow(a.Path("media")))
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".zip") == 0) archives.push_back(f);
  EXPECT_EQ(archives.size(), kDownloads.size()) << Join(archives);

  // Heartbeats: each received; the only one that may come twice is the one in flight when the
  // holder died (taken by the partner, not yet recorded as sent).
  std::vector<FakePartner::Received> calls = partner.Calls("/ircam");
  std::map<std::string, int> sends;
  for (const auto& c : calls) ++sends[c.body];
  std::vector<std::string> repeated;
  for (const auto& [body, n] : sends)
    if (n > 1) repeated.push_back(std::to_string(n) + "x " + body);
  Figures("heartbeats: requests " + std::to_string(calls.size()) + ", distinct " + std::to_string(sends.size()) +
          ", repeated " + Join(repeated));
  EXPECT_EQ(sends.size(), static_cast<size_t>(heartbeats)) << "distinct heartbeats received";
  ASSERT_LE(repeated.size(), 1u) << Join(repeated);
  if (!repeated.empty()) {
    ASSERT_GT(received_at_kill, 0u);
    const std::string in_flight = calls[received_at_kill - 1].body;
    EXPECT_EQ(sends[in_flight], 2) << "a repeat other than the message in flight at the kill: " << Join(repeated);
  }
  EXPECT_TRUE(partner.Unexpected().empty());

  // The node comes back and rejoins the cluster, with everything written while it was away.
  const auto t_back = Clock::now();
  ASSERT_EQ(ClusterScript("start-node 1"), 0);
  node_back.down = false;
  const double rejoin_s = Since(t_back);
  EXPECT_EQ(ClusterScript("status"), 0) << "cluster not complete after node 1 came back";
  std::unique_ptr<sqlet::Pool> node1 = PoolOn(hosts[0], a.DbName());
  EXPECT_EQ(CountOn(*node1, "SELECT COUNT(*) AS n FROM resource"), cameras) << "resource rows seen through node 1";
  Figures("node 1 rejoined in " + std::to_string(rejoin_s) + " s");
}

}  // namespace

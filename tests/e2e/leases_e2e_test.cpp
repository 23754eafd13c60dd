// Two binaries of one installation (one database, one drop directory) share the background
// work through the worker leases: one runs each worker group, the other stands by, and takes
// over when the first is killed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "e2e/harness.h"
#include "sqlet/sqlet.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;
using e2e::Service;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

using support::Eventually;

// Leases short enough for a test; the default is 15 s.
constexpr int kLeaseSeconds = 3;

Service::Options Instance(const Service* peer) {
  Service::Options o;
  o.peer = peer;
  // The test places its binaries itself: on the cluster, the second on another node.
  o.twin = false;
  const std::vector<std::string> cluster = e2e::ClusterHosts();
  if (peer && !cluster.empty()) o.overrides["db_host"] = cluster[1];
  o.extra_yaml = "cluster:\n  lease_seconds: " + std::to_string(kLeaseSeconds) + "\n";
  return o;
}

// Drops camera photo k (its body, then its meta file) into the shared drop directory.
void DropPhoto(Service& s, int k) {
  const std::string stem = "cam" + std::to_string(k);
  std::ofstream(s.Path("torv/" + stem + ".body"), std::ios::binary) << "photo " << k;
  char origin[64];
  std::snprintf(origin, sizeof origin, "/sd/100MEDIA/IMAG%04d.JPG", k);
  std::ofstream(s.Path("torv/" + stem + ".meta"), std::ios::binary)
      << R"({"data_type":"photo","zorid":"9001","module":"cam","uuid":"P-)" << k
      << R"(","x_habitat":"H7-C3-20240501","x_originPath":")" << origin
      << R"(","x_shootTime":"1714600000","x_videoID":"","x_gateway":"gw"})";
}

int64_t Resources(Service& s) {
  auto r = s.Db().QueryRow("SELECT COUNT(*) AS n FROM resource");
  return r ? r->Int("n") : -1;
}

size_t MetaFiles(Service& s) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(s.Path("torv"))) n += e.path().extension() == ".meta";
  return n;
}

// Files the ingestion worker of this binary handled since it started, from its /metrics.
int64_t Ingested(Service& s) {
  e2e::Reply m = s.Get("/metrics");
  const std::string key = "ranvel_worker_items_total{worker=\"startMetaFile\"} ";
  size_t at = m.body.find(key);
  if (m.status != 200 || at == std::string::npos) return -1;
  return std::stoll(m.body.substr(at + key.size()));
}

std::string Owner(Service& s, const std::string& lease) {
  auto r = s.Db().QueryRow("SELECT owner FROM worker_lease WHERE name = ?", {lease});
  return r ? r->Str("owner") : "";
}

bool Owns(const std::string& owner, const Service& s) {
  const std::string port = ":" + std::to_string(s.Port());
  return owner.size() > port.size() && owner.compare(owner.size() - port.size(), port.size(), port) == 0;
}

TEST(Leases, TwoInstancesIngestEachFileOnceAndTheStandbyTakesOver) {
  Service a(Instance(nullptr));
  Service b(Instance(&a));

  // The first instance took every lease at start; the second stands by, healthy.
  Service& holder = Owns(Owner(a, "ingest"), a) ? a : b;
  Service& standby = &holder == &a ? b : a;
  ASSERT_TRUE(Owns(Owner(a, "ingest"), holder)) << Owner(a, "ingest");
  ASSERT_TRUE(Eventually([&] { return standby.Get("/api/health").status == 200; }, seconds(10)));
  {
    boost::json::value h = standby.Get("/api/health").Json();
    const auto& w = h.at("workers").as_object();
    for (const char* name : {"startMetaFile", "openapi_sender", "alerts", "on_demand", "startDownload"}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(w.contains(name));
      EXPECT_TRUE(w.at(name).at("standby").as_bool());
      EXPECT_TRUE(w.at(name).at("ok").as_bool());
    }
    boost::json::value hh = holder.Get("/api/health").Json();
    EXPECT_FALSE(hh.at("workers").at("startMetaFile").at("standby").as_bool());
  }

  // Both alive: every file ingested once, all of them by the holder.
  const int first = 20;
  for (int k = 1; k <= first; ++k) DropPhoto(a, k);
  ASSERT_TRUE(Eventually([&] { return Resources(a) == first && MetaFiles(a) == 0; }, seconds(30)))
      << Resources(a) << " rows, " << MetaFiles(a) << " meta files left";
  EXPECT_EQ(Ingested(holder), first);
  EXPECT_EQ(Ingested(standby), 0);

  // The holder is killed with work waiting: the other takes the leases over and finishes it.
  const int second = 30;
  for (int k = first + 1; k <= first + second; ++k) DropPhoto(a, k);
  const auto killed = steady_clock::now();
  holder.Stop();  // SIGKILL
  ASSERT_TRUE(Eventually([&] { return Owns(Owner(standby, "ingest"), standby); }, seconds(30)))
      << Owner(standby, "ingest");
  const auto taken = steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return Resources(standby) == first + second && MetaFiles(standby) == 0; }, seconds(30)))
      << Resources(standby) << " rows, " << MetaFiles(standby) << " meta files left";
  const auto done = steady_clock::now();
  auto ms = [&](steady_clock::time_point t) { return std::chrono::duration_cast<milliseconds>(t - killed).count(); };
  std::cout << "[ figures  ] lease_seconds " << kLeaseSeconds << ": ingest lease taken over " << ms(taken) << " ms after SIGKILL of the holder, "
            << second << " waiting files ingested " << ms(done) << " ms after it" << std::endl;
  EXPECT_LE(ms(done), 30000);
  // The survivor handled what the killed holder left of the second batch, and nothing of the
  // first.
  EXPECT_GE(Ingested(standby), 1);
  EXPECT_LE(Ingested(standby), second);

  // Every group is the survivor's now.
  ASSERT_TRUE(Eventually([&] {
    auto rows = standby.Db().Query("SELECT owner FROM worker_lease");
    bool all = true;
    int n = 0;
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      ++n;
      all = all && Owns(r.Str("owner"), standby);
      return true;
    });
    return all && n >= 6;
  }, seconds(30)));
  boost::json::value h = standby.Get("/api/health").Json();
  EXPECT_FALSE(h.at("workers").at("startMetaFile").at("standby").as_bool());
}

TEST(Leases, InstanceWithoutWorkersServesTheApiOnly) {
  Service a(Instance(nullptr));
  Service::Options o = Instance(&a);
  o.extra_yaml = "cluster:\n  instance: api-only\n  workers: false\n  lease_seconds: 3\n";
  Service b(o);
  e2e::Reply h = b.Get("/api/health");
  EXPECT_EQ(h.status, 200) << h.body;
  // None of the loops of a worker group runs here.
  for (const char* name : {"startMetaFile", "openapi_sender", "openapi_cleanup", "alerts", "alertDelivery", "on_demand",
                           "on_demand_check", "on_demand_proc", "torv_token", "startDownload", "downloadExpiry"}) {
    EXPECT_FALSE(h.Json().at("workers").as_object().contains(name)) << name;
  }
  EXPECT_FALSE(b.Login().empty());

  // With the only worker instance gone, work waits: the API-only instance takes no lease, even
  // once every lease has long expired.
  a.Stop();
  DropPhoto(a, 1);
  std::this_thread::sleep_for(seconds(3 * kLeaseSeconds));
  EXPECT_EQ(MetaFiles(b), 1u);
  EXPECT_EQ(Resources(b), 0);
  auto n = b.Db().QueryRow("SELECT COUNT(*) AS n FROM worker_lease WHERE owner = 'api-only'");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Int("n"), 0);
  EXPECT_NE(b.AllLogs().find("runs no workers"), std::string::npos);
}

}  // namespace

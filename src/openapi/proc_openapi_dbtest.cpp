// The heartbeat collector, the sender and the clean-up against a scratch database and an
// in-process partner.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/worker.h"
#include "http/client.h"
#include "kelog/kelog.h"
#include "kelog/kelog_testing.h"
#include "openapi/hb_collector.h"
#include "openapi/openapi_sender.h"
#include "openapi/proc_openapi.h"
#include "openapi/progress.h"
#include "openapi/testing/fake_partner.h"
#include "openapi/testing/silent_listener.h"
#include "sqlet/sqlet.h"
#include "support/log_capture.h"
#include "support/svcdb.h"
#include "sys/crypto.h"

namespace {

namespace fs = std::filesystem;
using openapi_testing::FakePartner;

// A partner that accepts every message except those whose body holds "poison": for those it
// closes the connection without a word, a failure at the transport level tied to one message.
// One connection at a time, each closed after its request. Records every body it read.
class DroppingPartner {
 public:
  DroppingPartner() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("dropping partner: cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DroppingPartner() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hb"; }
  std::vector<std::string> Bodies() const {
    std::lock_guard<std::mutex> l(mu_);
    return bodies_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      size_t head_end = std::string::npos, want = 0;
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
          size_t cl = in.find("Content-Length:");
          if (cl == std::string::npos) cl = in.find("content-length:");
          want = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 15));
        }
        if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
      }
      std::string body = head_end == std::string::npos ? "" : in.substr(head_end + 4);
      {
        std::lock_guard<std::mutex> l(mu_);
        bodies_.push_back(body);
      }
      if (body.find("poison") == std::string::npos) {
        std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n") +
                            "Content-Length: " + std::to_string(sizeof openapi_testing::kAccepted - 1) + "\r\n\r\n" +
                            openapi_testing::kAccepted;
        ssize_t n = ::write(c, reply.data(), reply.size());
        (void)n;
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;  // guarded by mu_
};

constexpr int64_t kDay = 86400000;
constexpr int64_t kT0 = 1714523400000;  // 2024-05-01 08:30:00 +08:00

struct Row {
  std::string id;
  std::string type;
  int64_t status = 0;
  int64_t counts = 0;
  std::string props;
  int64_t created = 0;
};

class Forwarder : public ::testing::Test {
 protected:
  Forwarder() : db_("openapi"), clock_(sys::TimePoint(std::chrono::milliseconds(kT0))) {
    partner_.On("/station", 200, openapi_testing::kAccepted);
    partner_.On("/ircam", 200, openapi_testing::kAccepted);
    partner_.On("/data", 200, openapi_testing::kAccepted);
    urls_.StationHb = partner_.Url("/station");
    urls_.IrcamHb = partner_.Url("/ircam");
    urls_.IrcamData = partner_.Url("/data");
    capture_ = std::make_shared<kelog_testing::CaptureHandler>();
    kelog::Setup(capture_);
  }
  ~Forwarder() override {
    kelog::Setup(nullptr);
    EXPECT_TRUE(partner_.Unexpected().empty());
  }

  void Heartbeat(int64_t device, const std::string& props, int64_t created) {
    db_.Pool().Exec("INSERT INTO heartbeat (device_id, props, created) VALUES (?, ?, ?)", {device, props, created});
  }
  static std::string Camera(int n) {
    return R"({"type":"camera","habitat":"R01-C)" + std::to_string(n) + R"(-x","diskCap":32000,"diskUsed":"1200","power":87.9})";
  }
  static std::string Station() { return R"({"type":"station"})"; }

  void Pending(const std::string& id, const std::string& type, int64_t status, int64_t counts, int64_t created) {
    db_.Pool().Exec("INSERT INTO openapi_data (id, type, status, counts, props, created) VALUES (?, ?, ?, ?, ?, ?)",
                    {id, type, status, counts, R"({"id":")" + id + R"("})", created});
  }

  std::vector<Row> Rows() {
    std::vector<Row> out;
    sqlet::Rows rows = db_.Pool().Query("SELECT id, type, status, counts, props, created FROM openapi_data");
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      out.push_back({r.Str("id"), r.Str("type"), r.Int("status"), r.Int("counts"), r.Str("props"), r.Int("created")});
      return true;
    });
    return out;
  }
  std::optional<Row> RowById(const std::string& id) {
    for (Row& r : Rows())
      if (r.id == id) return r;
    return std::nullopt;
  }
  size_t CountLogged(const std::string& part) { return support::FlushedWith(*capture_, {part}).size(); }
  bool Logged(const std::string& part) { return !support::FlushedWith(*capture_, {part}).empty(); }

  svcdb::ServiceDb db_;
  FakePartner partner_;
  openapi::cfgOpenapi urls_;
  sys::FakeClock clock_;
  http::Client client_;
  std::shared_ptr<kelog_testing::CaptureHandler> capture_;
};

TEST_F(Forwarder, FirstStartTakesAHundredAPassInCreatedOrder) {
  // 250 heartbeats inserted newest first, so that only the query's order gives created order.
  for (int i = 249; i >= 0; --i) Heartbeat(1000 + i, i % 5 == 0 ? Station() : Camera(i), kT0 - 1000000 + i);
  int64_t mark = 0;
  const int want_read[] = {100, 100, 50, 0};
  for (int pass = 0; pass < 4; ++pass) {
    SCOPED_TRACE(pass);
    openapi::CollectorPassStats s = openapi::CollectorPass(urls_, client_, clock_, &mark);
    EXPECT_EQ(s.read, want_read[pass]);
    EXPECT_EQ(s.recorded, want_read[pass]);
    EXPECT_EQ(mark, kT0 - 1000000 + std::min(249, 100 * (pass + 1) - 1));
  }
  std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), 250u);
  for (const Row& r : rows) {
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.counts, 1);
    EXPECT_EQ(r.created, kT0);
    EXPECT_EQ(r.id.size(), 36u);
  }
  // Stations only to the station URL, cameras only to the camera URL, as their bodies.
  auto stations = partner_.Calls("/station");
  auto cameras = partner_.Calls("/ircam");
  ASSERT_EQ(stations.size(), 50u);
  ASSERT_EQ(cameras.size(), 200u);
  for (const auto& c : stations) EXPECT_EQ(c.body.rfind(R"({"station_code":")", 0), 0u) << c.body;
  for (const auto& c : cameras) EXPECT_EQ(c.body.rfind(R"({"camera_code":")", 0), 0u) << c.body;
  // The first station heartbeat (device 1000) went out first, with its own time.
  EXPECT_EQ(stations[0].body, R"({"station_code":"1000","comm_time":"2024-05-01 08:13:20"})");
  EXPECT_EQ(cameras[0].body,
            R"({"camera_code":"C1","comm_time":"2024-05-01 08:13:20","sd_space":32000,"sd_free_space":1200,"SOC":87})");
}

TEST_F(Forwarder, CollectorStatusByOutcome) {
  struct Case {
    const char* name;
    std::string url;  // for cameras
    int64_t want_status, want_counts;
    size_t want_requests;  // to the URL, for two heartbeats
  };
  partner_.On("/refuse", 200, R"({"code":200,"success":false})");
  partner_.On("/html", 502, "<html>bad gateway</html>");
  const int closed = openapi_testing::ClosedPort();
  const Case cases[] = {
      {"accepted", partner_.Url("/ircam"), 4, 1, 2},
      {"success false", partner_.Url("/refuse"), 2, 1, 2},
      // A partner that answers nonsense or not at all: one request, both left pending for the
      // sender, which tries them at its next pass.
      {"not JSON", partner_.Url("/html"), 1, 0, 1},
      {"no URL", "", 1, 1, 0},
      {"unreachable", "http://127.0.0.1:" + std::to_string(closed) + "/hb", 1, 0, 0},
  };
  int64_t created = kT0 - 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Pool().Exec("DELETE FROM openapi_data");
    partner_.Clear();
    urls_.IrcamHb = c.url;
    Heartbeat(7, Camera(1), ++created);
    Heartbeat(8, Camera(2), ++created);
    int64_t mark = created - 2;
    openapi::CollectorPassStats s = openapi::CollectorPass(urls_, client_, clock_, &mark);
    EXPECT_EQ(s.recorded, 2);
    EXPECT_EQ(mark, created);  // the mark moves on whatever the partner did
    if (c.url.find(std::to_string(closed)) == std::string::npos) {
      size_t n = 0;
      for (const char* path : {"/ircam", "/refuse", "/html"}) n += partner_.Count(path);
      EXPECT_EQ(n, c.want_requests);
    }
    std::vector<Row> rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    for (const Row& r : rows) {
      EXPECT_EQ(r.type, "ircam_hb");
      EXPECT_EQ(r.status, c.want_status);
      EXPECT_EQ(r.counts, c.want_counts);
    }
  }
  EXPECT_TRUE(Logged("not delivered, left pending for the sender"));
  // After the unreachable one, the second heartbeat was recorded without another time-out.
  EXPECT_TRUE(Logged("1 more heartbeats"));
}

TEST_F(Forwarder, BrokenPartnerGetsOneRequestAPassAndEverythingOnceItIsBack) {
  // Camera heartbeats go to a partner that is broken while the collector and two sender
  // passes run, then mended; every heartbeat must then arrive exactly once.
  struct Case {
    const char* name;
    std::function<std::string()> break_it;  // returns the camera URL while broken
    std::function<std::string()> mend_it;   // returns the camera URL once mended
  };
  const std::string closed = "http://127.0.0.1:" + std::to_string(openapi_testing::ClosedPort()) + "/ircam";
  const Case cases[] = {
      {"plain text with 200",
       [&] {
         partner_.On("/ircam", 200, "OK");
         return partner_.Url("/ircam");
       },
       [&] {
         partner_.On("/ircam", 200, openapi_testing::kAccepted);
         return partner_.Url("/ircam");
       }},
      {"JSON that is not an object", [&] {
         partner_.On("/ircam", 200, "[200,true]");
         return partner_.Url("/ircam");
       },
       [&] {
         partner_.On("/ircam", 200, openapi_testing::kAccepted);
         return partner_.Url("/ircam");
       }},
      {"down", [&] { return closed; }, [&] { return partner_.Url("/ircam"); }},
  };
  int64_t created = kT0 - 100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Pool().Exec("DELETE FROM openapi_data");
    partner_.Clear();
    const int64_t first = created + 1;
    for (int i = 0; i < 5; ++i) Heartbeat(20 + i, Camera(i), ++created);
    urls_.IrcamHb = c.break_it();
    int64_t mark = first - 1;
    openapi::CollectorPass(urls_, client_, clock_, &mark);
    EXPECT_LE(partner_.Count("/ircam"), 1u);
    for (const Row& r : Rows()) {
      EXPECT_EQ(r.status, 1) << r.id;  // pending, not failed without trying
      EXPECT_EQ(r.counts, 0) << r.id;
    }
    for (int pass = 1; pass <= 2; ++pass) {
      clock_.Advance(std::chrono::seconds(10));
      openapi::SenderPassStats s = openapi::SenderPass(urls_, client_, clock_);
      EXPECT_LE(partner_.Count("/ircam"), 1u + pass);
      EXPECT_EQ(s.delivered, 0);
    }
    partner_.Clear();
    urls_.IrcamHb = c.mend_it();
    clock_.Advance(std::chrono::seconds(10));
    openapi::SenderPassStats s = openapi::SenderPass(urls_, client_, clock_);
    EXPECT_EQ(s.delivered, 5);
    std::map<std::string, int> got;
    for (const auto& call : partner_.Calls("/ircam")) ++got[call.body];
    EXPECT_EQ(got.size(), 5u);
    for (const auto& [body, n] : got) EXPECT_EQ(n, 1) << body;
    for (const Row& r : Rows()) {
      EXPECT_EQ(r.status, 4) << r.id;
      EXPECT_EQ(r.counts, 1) << r.id;
    }
  }
}

TEST_F(Forwarder, RedoneCollectorPassSendsNothingTwice) {
  // A crash after rows were recorded but before the mark was saved: the next start reads the
  // same heartbeats again from the old mark. Cases: the crash after the whole pass, and after
  // part of it (the pass failed at its fourth row, as the database went away).
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "crash part way" : "crash after the pass");
    db_.Pool().Exec("DELETE FROM openapi_data");
    db_.Pool().Exec("DELETE FROM heartbeat");
    partner_.Clear();
    for (int i = 0; i < 6; ++i) Heartbeat(30 + i, i % 2 ? Station() : Camera(i), kT0 - 100 + i);
    if (partial) {
      // A trigger that fails the fourth INSERT stands for the database going away part way.
      db_.Pool().Exec(
          "CREATE TRIGGER stop_fourth BEFORE INSERT ON openapi_data FOR EACH ROW "
          "BEGIN IF (SELECT COUNT(*) FROM openapi_data) >= 3 THEN "
          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'gone'; END IF; END");
      int64_t mark = 0;
      EXPECT_ANY_THROW(openapi::CollectorPass(urls_, client_, clock_, &mark));
      db_.Pool().Exec("DROP TRIGGER stop_fourth");
      // 4 sent (the fourth delivered, then its INSERT failed: the one repeat a crash can cause).
      EXPECT_EQ(Rows().size(), 3u);
    } else {
      int64_t mark = 0;
      openapi::CollectorPass(urls_, client_, clock_, &mark);
      EXPECT_EQ(Rows().size(), 6u);
    }
    const size_t sent_before = partner_.Count("/station") + partner_.Count("/ircam");
    std::vector<Row> before = Rows();

    http::Client fresh;  // the restarted process
    int64_t mark = 0;     // the mark it read: the one saved before the crash
    openapi::CollectorPassStats s = openapi::CollectorPass(urls_, fresh, clock_, &mark);
    EXPECT_EQ(mark, kT0 - 95);
    EXPECT_EQ(s.recorded, static_cast<int>(6 - before.size()));
    EXPECT_EQ(Rows().size(), 6u);
    std::map<std::string, int> sent;
    for (const char* path : {"/station", "/ircam"})
      for (const auto& call : partner_.Calls(path)) ++sent[call.body];
    EXPECT_EQ(sent.size(), 6u);
    for (const auto& [body, n] : sent) {
      // Only the heartbeat whose INSERT failed after its delivery may go out a second time.
      EXPECT_LE(n, partial ? 2 : 1) << body;
    }
    size_t repeats = partner_.Count("/station") + partner_.Count("/ircam") - sent.size();
    EXPECT_EQ(repeats, partial ? 1u : 0u);
    EXPECT_EQ(sent_before + (6 - before.size()), partner_.Count("/station") + partner_.Count("/ircam"));
  }
}

TEST_F(Forwarder, CollectorPassesOverWhatItCannotBuild) {
  const char* bad[] = {R"({"type":"sensor","habitat":"R-1"})", R"([1,2])", R"({"type":"camera","habitat":"R01"})",
                       R"({"type":7})", R"({})"};
  int64_t created = kT0 - 100;
  // The column only holds valid JSON or null; null props are not JSON either.
  db_.Pool().Exec("INSERT INTO heartbeat (device_id, props, created) VALUES (5, NULL, ?)", {++created});
  for (const char* props : bad) Heartbeat(5, props, ++created);
  Heartbeat(6, Station(), ++created);
  int64_t mark = 0;
  openapi::CollectorPassStats s = openapi::CollectorPass(urls_, client_, clock_, &mark);
  EXPECT_EQ(s.read, 7);
  EXPECT_EQ(s.passed, 6);
  EXPECT_EQ(s.recorded, 1);
  EXPECT_EQ(mark, created);
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].type, "station_hb");
  EXPECT_EQ(partner_.Count("/ircam"), 0u);
  EXPECT_TRUE(Logged("props are not JSON"));
  EXPECT_TRUE(Logged("props are not a JSON object"));
  EXPECT_TRUE(Logged("has no camera code"));
}

TEST_F(Forwarder, CollectorNeverSplitsHeartbeatsOfOneMillisecond) {
  // 95 single heartbeats, then 10 sharing one created value across the batch's end.
  for (int i = 0; i < 95; ++i) Heartbeat(i, Station(), kT0 - 1000 + i);
  for (int i = 0; i < 10; ++i) Heartbeat(200 + i, Station(), kT0 - 500);
  int64_t mark = 0;
  openapi::CollectorPassStats s = openapi::CollectorPass(urls_, client_, clock_, &mark);
  EXPECT_EQ(s.recorded, 95);
  EXPECT_EQ(mark, kT0 - 1000 + 94);
  s = openapi::CollectorPass(urls_, client_, clock_, &mark);
  EXPECT_EQ(s.recorded, 10);
  EXPECT_EQ(mark, kT0 - 500);

  // A tie larger than a batch is taken whole in one pass.
  for (int i = 0; i < 150; ++i) Heartbeat(300 + i, Station(), kT0 - 200);
  s = openapi::CollectorPass(urls_, client_, clock_, &mark);
  EXPECT_EQ(s.recorded, 150);
  EXPECT_EQ(mark, kT0 - 200);
  EXPECT_EQ(Rows().size(), 255u);
  EXPECT_EQ(partner_.Count("/station"), 255u);
}

TEST_F(Forwarder, DatabaseFailureLeavesTheMarkBeforeTheHeartbeat) {
  Heartbeat(1, Station(), kT0 - 20);
  Heartbeat(2, Station(), kT0 - 10);
  db_.Pool().Exec("RENAME TABLE openapi_data TO openapi_data_away");
  int64_t mark = 0;
  EXPECT_ANY_THROW(openapi::CollectorPass(urls_, client_, clock_, &mark));
  EXPECT_EQ(mark, 0);
  db_.Pool().Exec("RENAME TABLE openapi_data_away TO openapi_data");
  openapi::CollectorPassStats s = openapi::CollectorPass(urls_, client_, clock_, &mark);
  EXPECT_EQ(s.recorded, 2);
  EXPECT_EQ(mark, kT0 - 10);
}

TEST_F(Forwarder, CollectorLoopResumesFromAndSavesTheMark) {
  std::string dir = (fs::temp_directory_path() / ("openapi_mark_" + sys::RandomHex(5))).string();
  fs::create_directories(dir);
  std::string progress = dir + "/progress";
  Heartbeat(1, Station(), kT0 - 30);  // handled before the restart
  Heartbeat(2, Station(), kT0 - 20);
  Heartbeat(3, Camera(3), kT0 - 10);
  openapi::saveProgress(progress, kT0 - 30);
  sys::FakeSleeper sleeper(&clock_);
  openapi::RunCollector(urls_, progress, clock_, sleeper, 2, http::OutboundRule{true});
  EXPECT_EQ(openapi::loadProgress(progress), kT0 - 10);
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_EQ(partner_.Count("/station"), 1u);
  EXPECT_EQ(sleeper.Calls(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(1)}));

  // A mark file that cannot be read, or holds no mark: the collector does not start (starting
  // from 0 would send every old heartbeat again), and says so.
  struct Bad {
    const char* name;
    std::function<void()> make;
  };
  const Bad bads[] = {
      {"a directory", [&] { fs::create_directories(progress); }},
      {"not a number", [&] { std::ofstream(progress) << "17145234oops"; }},
      {"empty", [&] { std::ofstream(progress) << ""; }},
  };
  Heartbeat(4, Station(), kT0 - 5);
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.name);
    fs::remove_all(progress);
    b.make();
    const size_t said = CountLogged("heartbeat collector not started");
    sys::FakeSleeper idle(&clock_);
    openapi::RunCollector(urls_, progress, clock_, idle, 2, http::OutboundRule{true});
    EXPECT_TRUE(idle.Calls().empty());
    EXPECT_EQ(Rows().size(), 2u);
    EXPECT_EQ(partner_.Count("/station"), 1u);
    EXPECT_EQ(CountLogged("heartbeat collector not started"), said + 1);
  }
  fs::remove_all(dir);
}

TEST_F(Forwarder, CollectorTakenOverResumesFromTheMarkTheOtherInstanceReached) {
  // Two instances on one database, each with its own progress file. B ran the collector long
  // ago and stopped at an old mark; A has run it since, and the clean-up has deleted the rows
  // of what A sent. When B takes the collector over it must send nothing A already sent.
  std::string dir = (fs::temp_directory_path() / ("openapi_mark_" + sys::RandomHex(5))).string();
  fs::create_directories(dir + "/a");
  fs::create_directories(dir + "/b");
  const std::string progress_a = dir + "/a/progress", progress_b = dir + "/b/progress";
  openapi::saveProgress(progress_b, kT0 - 1000);
  Heartbeat(1, Station(), kT0 - 30);
  Heartbeat(2, Camera(2), kT0 - 20);
  Heartbeat(3, Station(), kT0 - 10);
  sys::FakeSleeper sleeper(&clock_);
  openapi::RunCollector(urls_, progress_a, clock_, sleeper, 1, http::OutboundRule{true});
  ASSERT_EQ(partner_.Count("/station") + partner_.Count("/ircam"), 3u);
  EXPECT_EQ(openapi::loadSharedMark(db_.Pool()), kT0 - 10);

  db_.Pool().Exec("DELETE FROM openapi_data");  // the clean-up, long after
  Heartbeat(4, Station(), kT0 - 5);
  openapi::RunCollector(urls_, progress_b, clock_, sleeper, 1, http::OutboundRule{true});
  std::map<std::string, int> sent;
  for (const char* path : {"/station", "/ircam"})
    for (const auto& call : partner_.Calls(path)) ++sent[call.body];
  EXPECT_EQ(sent.size(), 4u);
  for (const auto& [body, n] : sent) EXPECT_EQ(n, 1) << body;
  EXPECT_EQ(partner_.Count("/station") + partner_.Count("/ircam"), 4u);
  EXPECT_EQ(openapi::loadProgress(progress_b), kT0 - 5);  // the file is still written
  EXPECT_EQ(openapi::loadSharedMark(db_.Pool()), kT0 - 5);

  // A takes it back with its own file behind the shared mark: nothing again, and the mark
  // it saves never moves the shared one back.
  openapi::RunCollector(urls_, progress_a, clock_, sleeper, 1, http::OutboundRule{true});
  EXPECT_EQ(partner_.Count("/station") + partner_.Count("/ircam"), 4u);
  EXPECT_EQ(openapi::loadProgress(progress_a), kT0 - 5);
  openapi::saveSharedMark(db_.Pool(), kT0 - 1000);
  EXPECT_EQ(openapi::loadSharedMark(db_.Pool()), kT0 - 5);
  fs::remove_all(dir);
}

TEST_F(Forwarder, CollectorBacksOffWhileTheDatabaseFails) {
  std::string dir = (fs::temp_directory_path() / ("openapi_mark_" + sys::RandomHex(5))).string();
  fs::create_directories(dir);
  std::string progress = dir + "/progress";
  Heartbeat(1, Station(), kT0 - 30);
  db_.Pool().Exec("RENAME TABLE openapi_data TO openapi_data_away");
  sys::FakeSleeper sleeper(&clock_);
  openapi::RunCollector(urls_, progress, clock_, sleeper, 3, http::OutboundRule{true});
  db_.Pool().Exec("RENAME TABLE openapi_data_away TO openapi_data");
  openapi::RunCollector(urls_, progress, clock_, sleeper, 2, http::OutboundRule{true});
  using std::chrono::seconds;
  EXPECT_EQ(sleeper.Calls(), (std::vector<std::chrono::milliseconds>{seconds(1), seconds(2), seconds(4), seconds(1),
                                                                      seconds(1)}));
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(openapi::loadProgress(progress), kT0 - 30);
  fs::remove_all(dir);
}

TEST_F(Forwarder, SenderScheduleAndStatusRule) {
  struct Case {
    const char* id;
    const char* type;
    int64_t status, counts, age;
    bool sent;
    int64_t refused_status;  // after a refusal; after an acceptance it is 4
  };
  const Case cases[] = {
      {"data-new", "ircam_data", 1, 0, 0, true, 2},
      {"hb-fresh", "ircam_hb", 2, 1, 0, false, 0},
      {"hb-day-less-1ms", "ircam_hb", 2, 1, kDay - 1, false, 0},
      {"hb-day", "ircam_hb", 2, 1, kDay, true, 2},
      {"st-no-url-day", "station_hb", 1, 1, kDay, true, 2},
      {"hb-3days-less-1ms", "station_hb", 2, 2, 3 * kDay - 1, false, 0},
      {"hb-3days", "station_hb", 2, 2, 3 * kDay, true, 2},
      {"hb-last", "ircam_hb", 2, 3, 3 * kDay + 10000, true, 3},
      {"data-last", "ircam_data", 2, 3, 3 * kDay, true, 3},
      {"first-with-many", "ircam_data", 1, 5, 0, true, 2},
      {"given-up", "ircam_hb", 3, 4, 5 * kDay, false, 0},
      {"delivered", "ircam_data", 4, 1, 0, false, 0},
      {"iot", "iot_hb", 1, 0, 0, false, 0},
  };
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "partner accepts" : "partner refuses");
    db_.Pool().Exec("DELETE FROM openapi_data");
    partner_.Clear();
    std::string reply = accept ? openapi_testing::kAccepted : R"({"code":200,"success":false})";
    for (const char* path : {"/station", "/ircam", "/data"}) partner_.On(path, 200, reply);
    for (const Case& c : cases) Pending(c.id, c.type, c.status, c.counts, kT0 - c.age);
    openapi::SenderPassStats s = openapi::SenderPass(urls_, client_, clock_);
    EXPECT_EQ(s.pending, 11);
    std::set<std::string> bodies;
    for (const char* path : {"/station", "/ircam", "/data"})
      for (const auto& call : partner_.Calls(path)) bodies.insert(call.body);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      std::optional<Row> r = RowById(c.id);
      ASSERT_TRUE(r);
      EXPECT_EQ(bodies.count(R"({"id":")" + std::string(c.id) + R"("})"), c.sent ? 1u : 0u);
      EXPECT_EQ(r->status, c.sent ? (accept ? 4 : c.refused_status) : c.status);
      EXPECT_EQ(r->counts, c.counts + (c.sent ? 1 : 0));
    }
  }
  // Kinds go to their own URLs.
  EXPECT_EQ(partner_.Count("/data"), 3u);
  EXPECT_EQ(partner_.Count("/ircam"), 2u);
  EXPECT_EQ(partner_.Count("/station"), 2u);
}

TEST_F(Forwarder, SenderTreatsEachRowOnItsOwn) {
  partner_.On("/html", 502, "<html>bad gateway</html>");
  urls_.IrcamData = partner_.Url("/html");  // a reply that is not JSON: rows unchanged, one tried
  urls_.IrcamHb = "http://127.0.0.1:" + std::to_string(openapi_testing::ClosedPort()) + "/hb";  // unreachable
  urls_.StationHb = partner_.Url("/station");
  for (int i = 0; i < 3; ++i) {
    Pending("data" + std::to_string(i), "ircam_data", 1, 0, kT0 - 3 + i);
    Pending("hb" + std::to_string(i), "ircam_hb", 1, 0, kT0 - 3 + i);
    Pending("st" + std::to_string(i), "station_hb", 1, 0, kT0 - 3 + i);
  }
  openapi::SenderPassStats s = openapi::SenderPass(urls_, client_, clock_);
  EXPECT_EQ(s.delivered, 3);
  EXPECT_EQ(s.failed, 2);  // one undecodable reply and one refused connection
  EXPECT_EQ(s.left, 4);    // the rest for both broken URLs waits for the next pass
  EXPECT_EQ(partner_.Count("/html"), 1u);
  for (const Row& r : Rows()) {
    SCOPED_TRACE(r.id);
    bool station = r.type == "station_hb";
    EXPECT_EQ(r.status, station ? 4 : 1);
    EXPECT_EQ(r.counts, station ? 1 : 0);
  }
  EXPECT_TRUE(Logged("1 messages to " + partner_.Url("/html") + " not delivered, 2 left"));
  EXPECT_TRUE(Logged("1 messages to " + urls_.IrcamHb + " not delivered, 2 left"));

  // No URL for a kind: its rows stay pending and nothing is sent.
  partner_.Clear();
  urls_ = openapi::cfgOpenapi{};
  s = openapi::SenderPass(urls_, client_, clock_);
  EXPECT_EQ(s.attempted, 0);
  EXPECT_EQ(s.pending, 6);
}

TEST_F(Forwarder, MessageThePartnerAlwaysDropsDoesNotHoldTheRowsBehindIt) {
  // The oldest row is one the partner drops every time; the others must still go out, over
  // the passes, while the dropped one stays pending and untouched.
  DroppingPartner dropping;
  urls_.IrcamHb = dropping.Url();
  db_.Pool().Exec("INSERT INTO openapi_data (id, type, status, counts, props, created) VALUES ('bad', 'ircam_hb', 1, 0, '{\"poison\":1}', ?)",
                  {kT0 - 100});
  for (int i = 0; i < 3; ++i) Pending("ok" + std::to_string(i), "ircam_hb", 1, 0, kT0 - 50 + i);

  openapi::DeferredRows deferred;
  for (int pass = 0; pass < 3; ++pass) openapi::SenderPass(urls_, client_, clock_, &deferred);
  for (const Row& r : Rows()) {
    SCOPED_TRACE(r.id);
    bool bad = r.id == "bad";
    EXPECT_EQ(r.status, bad ? 1 : 4);
    EXPECT_EQ(r.counts, bad ? 0 : 1);
  }
  std::map<std::string, int> sent;
  for (const std::string& b : dropping.Bodies()) ++sent[b];
  EXPECT_EQ(sent["{\"poison\":1}"], 3);  // tried at every pass, after the others from the second on
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[R"({"id":"ok)" + std::to_string(i) + R"("})"], 1) << i;
  EXPECT_EQ(deferred, openapi::DeferredRows{"bad"});

  // Once the row is no longer pending it is forgotten.
  db_.Pool().Exec("UPDATE openapi_data SET status=3 WHERE id='bad'");
  openapi::SenderPass(urls_, client_, clock_, &deferred);
  EXPECT_TRUE(deferred.empty());
}

TEST_F(Forwarder, SenderCoversEveryRowAcrossBodyGroups) {
  // Bodies are read a group at a time: every row is sent exactly once, whatever group it is in,
  // and rows of a URL that went down are left, not lost.
  urls_.IrcamHb = "http://127.0.0.1:" + std::to_string(openapi_testing::ClosedPort()) + "/hb";
  for (int i = 0; i < 330; ++i) Pending("r" + std::to_string(i), i % 11 == 0 ? "ircam_hb" : "ircam_data", 1, 0, kT0 - 1000 + i);
  openapi::SenderPassStats s = openapi::SenderPass(urls_, client_, clock_);
  EXPECT_EQ(s.delivered, 300);
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(s.left, 29);
  std::set<std::string> bodies;
  for (const auto& c : partner_.Calls("/data")) EXPECT_TRUE(bodies.insert(c.body).second) << "sent twice: " << c.body;
  EXPECT_EQ(bodies.size(), 300u);
  for (const Row& r : Rows()) EXPECT_EQ(r.status, r.type == "ircam_data" ? 4 : 1) << r.id;
}

TEST_F(Forwarder, RefusedHeartbeatIsRetriedOnTheScheduleThenGivenUp) {
  partner_.On("/ircam", 200, R"({"code":200,"success":false})");
  Heartbeat(9, Camera(4), kT0 - 1);
  int64_t mark = 0;
  openapi::CollectorPass(urls_, client_, clock_, &mark);
  ASSERT_EQ(partner_.Count("/ircam"), 1u);
  // Sender passes at these offsets from the row's creation; the delivery count after each.
  struct Step {
    int64_t at;
    size_t deliveries;
    int64_t status, counts;
  };
  const Step steps[] = {
      {10000, 1, 2, 1},          {kDay - 1, 1, 2, 1},         {kDay, 2, 2, 2},
      {kDay + 10000, 2, 2, 2},   {3 * kDay - 1, 2, 2, 2},     {3 * kDay, 3, 2, 3},
      {3 * kDay + 10000, 4, 3, 4}, {3 * kDay + 20000, 4, 3, 4},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.at);
    clock_.SetMs(kT0 + st.at);
    openapi::SenderPass(urls_, client_, clock_);
    EXPECT_EQ(partner_.Count("/ircam"), st.deliveries);
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(Rows()[0].status, st.status);
    EXPECT_EQ(Rows()[0].counts, st.counts);
  }
}

TEST_F(Forwarder, CleanupDeletesOnlyFinishedRowsOlderThanThirtyDays) {
  struct Case {
    const char* id;
    int64_t status;
    int64_t age;
    bool gone;
  };
  const Case cases[] = {
      {"given-up-old", 3, 30 * kDay + 1, true}, {"delivered-old", 4, 40 * kDay, true},
      {"delivered-30d", 4, 30 * kDay, false},   {"delivered-young", 4, 29 * kDay, false},
      {"pending-old", 1, 40 * kDay, false},     {"retrying-old", 2, 40 * kDay, false},
  };
  for (const Case& c : cases) Pending(c.id, "ircam_hb", c.status, 1, kT0 - c.age);
  EXPECT_EQ(openapi::CleanupPass(clock_), 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(RowById(c.id).has_value(), !c.gone);
  }
  sys::FakeSleeper sleeper(&clock_);
  openapi::RunCleanup(clock_, sleeper, 1);
  EXPECT_EQ(sleeper.Calls(), (std::vector<std::chrono::milliseconds>{std::chrono::hours(24)}));
  EXPECT_EQ(Rows().size(), 4u);
}

TEST(StartProcOpenapi, UndecodableUrlFileStopsTheStart) {
  std::string path = (fs::temp_directory_path() / ("openapi_bad_" + sys::RandomHex(5) + ".yaml")).string();
  std::ofstream(path) << "station_hb: [not, a, text]\n";
  openapi::OpenapiSettings settings;
  settings.openapi_cfg = path;
  try {
    openapi::startProcOpenapi(settings);
    ADD_FAILURE() << "started";
  } catch (const kelog::Error& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  fs::remove(path);
}

}  // namespace

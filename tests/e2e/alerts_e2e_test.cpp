// Device alerts seen from outside: the real binary, a scratch database, and an in-process
// webhook receiver that records every post.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "e2e/harness.h"
#include "http/server.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"
#include "support/eventually.h"

namespace {

namespace json = boost::json;
using e2e::Service;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using support::Eventually;
// The wait an outcome of this suite gets unless a test says otherwise.
constexpr std::chrono::seconds kWait{30};

// Records every request; answers 204.
class Receiver {
 public:
  struct Post {
    std::string path, body, signature, delivery, event, timestamp, signature_v2;
  };
  Receiver() {
    http::ServerOptions o;
    o.address = "127.0.0.1";
    // Port 0 lets the system choose a free port; Url reads back the one actually bound.
    o.port = 0;
    o.threads = 2;
    // Runs on up to two server threads at once, so the record is appended under mu_; the reply is
    // sent after the lock is released.
    server_ = std::make_unique<http::Server>(o, [this](http::Response& w, http::Request& r) {
      {
        std::lock_guard<std::mutex> l(mu_);
        posts_.push_back({r.path, r.body, r.header.Get("X-Ranvel-Signature"), r.header.Get("X-Ranvel-Delivery"),
                          r.header.Get("X-Ranvel-Event"), r.header.Get("X-Ranvel-Timestamp"),
                          r.header.Get("X-Ranvel-Signature-V2")});
      }
      w.WriteHeader(204);
    });
    // Listen runs on the constructing thread before Serve starts, so the socket is bound and Url
    // can report its port as soon as the constructor returns.
    server_->Listen();
    thread_ = std::thread([this] { server_->Serve(); });
  }
  // Stop comes first because join waits for Serve, which is blocking on that thread.
  ~Receiver() {
    server_->Stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + path; }
  // Returns a copy taken under the lock, so the caller can inspect posts while handler threads
  // keep appending.
  std::vector<Post> Posts() const {
    std::lock_guard<std::mutex> l(mu_);
    return posts_;
  }

 private:
  // Mutable so the const Posts can still lock it.
  mutable std::mutex mu_;
  std::vector<Post> posts_;  // guarded by mu_
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

TEST(AlertsE2E, CameraPastTheOfflineLimitOpensOneAlertDeliveredOnceAndClearsWhenItReports) {
  Receiver rx;
  // A random suffix keeps the secret unique, so the final log search cannot match text that is
  // there for another reason.
  const std::string secret = "e2e-" + sys::RandomHex(4);
  Service::Options o;
  // With an interval of 1 the service checks about once a second, which is what the later fixed
  // sleeps rely on.
  o.extra_yaml = "alerts:\n  interval: 1\n  quiet_period: 0\n  webhooks:\n    - url: " + rx.Url("/hook") +
                 "\n      secret: " + secret + "\n";
  Service s(o);
  const std::string t = s.Login();

  // A camera whose last report is 49 hours old, past the 48-hour limit.
  s.Db().Exec("INSERT INTO device (zorid, props, updated) VALUES (?, ?, ?)",
              {int64_t{7001}, R"({"type":"camera","name":"北坡一号"})", NowMs() - 49 * 3600 * 1000LL});
  // Eventually polls the condition until it holds or kWait runs out.
  ASSERT_TRUE(Eventually([&] { return rx.Posts().size() >= 1; }, kWait)) << "no webhook post";
  // Several more passes (one a second) change nothing: one alert, one post.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<Receiver::Post> posts = rx.Posts();
  // Still exactly one after three more passes, so a repeated check of the same offline camera
  // neither opens a second alert nor posts again.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/hook");
  EXPECT_EQ(posts[0].event, "opened");
  EXPECT_EQ(posts[0].signature, sys::HmacSha256Hex(secret, posts[0].body));
  // The replay-proof signature: over "<timestamp>.<body>", the timestamp the sending second.
  EXPECT_EQ(posts[0].signature_v2, sys::HmacSha256Hex(secret, posts[0].timestamp + "." + posts[0].body));
  ASSERT_FALSE(posts[0].timestamp.empty());
  // The header is in seconds: for NowMs() of 1714600000123 the comparison uses 1714600000, and the
  // two may differ by up to 60 s.
  EXPECT_LE(std::abs(std::stoll(posts[0].timestamp) - NowMs() / 1000), 60) << posts[0].timestamp;
  json::object body = json::parse(posts[0].body).as_object();
  EXPECT_EQ(body["event"].as_string(), "opened");
  const json::object& alert = body["alert"].as_object();
  // The zorid comes back as a string although it was inserted as an integer.
  EXPECT_EQ(alert.at("zorid").as_string(), "7001");
  EXPECT_EQ(alert.at("name").as_string(), "北坡一号");
  EXPECT_EQ(alert.at("condition").as_string(), "camera_offline");
  const int64_t id = alert.at("id").as_int64();

  json::value open = s.Get("/api/ui/alert?t=" + t + "&state=open").Json();
  ASSERT_EQ(open.at("data").at("total").as_int64(), 1) << json::serialize(open);
  EXPECT_EQ(open.at("data").at("list").at(0).at("id").as_int64(), id);
  // With count=1 the endpoint answers with a summary that includes the number of open alerts.
  EXPECT_EQ(s.Get("/api/ui/alert?t=" + t + "&count=1").Json().at("data").at("open").as_int64(), 1);

  // It reports again: the same alert clears, and the receiver hears it once.
  s.Db().Exec("UPDATE device SET updated=? WHERE zorid=7001", {NowMs()});
  ASSERT_TRUE(Eventually([&] { return rx.Posts().size() >= 2; }, kWait)) << "no cleared post";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  posts = rx.Posts();
  ASSERT_EQ(posts.size(), 2u);
  json::object cleared = json::parse(posts[1].body).as_object();
  EXPECT_EQ(cleared["event"].as_string(), "cleared");
  EXPECT_EQ(cleared["alert"].at("id").as_int64(), id);
  EXPECT_EQ(cleared["alert"].at("state").as_string(), "cleared");
  // The cleared post carries its own delivery id rather than reusing the one from the opened post.
  EXPECT_NE(posts[1].delivery, posts[0].delivery);

  json::value all = s.Get("/api/ui/alert?t=" + t).Json();
  ASSERT_EQ(all.at("data").at("total").as_int64(), 1);
  EXPECT_EQ(all.at("data").at("list").at(0).at("state").as_string(), "cleared");
  EXPECT_EQ(s.Get("/api/ui/alert?t=" + t + "&count=1").Json().at("data").at("open").as_int64(), 0);
  // No delivery rows remain once both posts have been answered with 204.
  EXPECT_EQ(s.Db().QueryRow("SELECT count(*) AS n FROM alert_delivery")->Int("n"), 0);
  // The secret never reaches the logs.
  EXPECT_EQ(s.AllLogs().find(secret), std::string::npos);
}

TEST(AlertsE2E, AWebhookTheOutboundRuleRefusesGetsNoPostAndKeepsItsDeliveryPending) {
  Receiver rx;
  Service::Options o;
  // Turning off private addresses makes the loopback receiver a refused target.
  o.allow_private = false;
  o.extra_yaml = "alerts:\n  interval: 1\n  quiet_period: 0\n  webhooks:\n    - url: " + rx.Url("/hook") + "\n";
  Service s(o);
  // The refusal is logged at start-up, before any alert exists.
  EXPECT_TRUE(Eventually([&] {
    return s.AllLogs().find("alert webhook " + rx.Url("/hook") + " refused by the outbound rule") != std::string::npos;
  }, kWait)) << "start-up names the refused webhook";

  s.Db().Exec("INSERT INTO device (zorid, props, updated) VALUES (?, ?, ?)",
              {int64_t{7001}, R"({"type":"camera","name":"北坡一号"})", NowMs() - 49 * 3600 * 1000LL});
  // The delivery is kept with the refusal reason in last_error instead of being sent.
  ASSERT_TRUE(Eventually([&] {
    auto row = s.Db().QueryRow("SELECT count(*) AS n FROM alert_delivery WHERE last_error LIKE '%loopback address%'");
    return row && row->Int("n") == 1;
  }, kWait)) << "the delivery was not held";
  auto row = s.Db().QueryRow("SELECT attempts FROM alert_delivery");
  ASSERT_TRUE(row);
  // A refused address does not count as an attempt, so attempts stays 0.
  EXPECT_EQ(row->Int("attempts"), 0);
  EXPECT_TRUE(rx.Posts().empty());
  EXPECT_NE(s.AllLogs().find("held, the outbound rule refuses the address"), std::string::npos);
}

}  // namespace

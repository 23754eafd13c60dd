// torv_sim: a stand-in for the upstream platform service, so that the on-demand flow runs on
// one machine. It speaks the upstream's HTTP interface:
//   GET /api/login                       -> {"code":200,"data":{"token":"<hex>"},"mesg":"ok"}
//   GET /api/telop/pod?file=&t=&zorid=   -> stores an HD image order at the camera's station
//   GET /api/telop/vod?file=&t=&zorid=   -> the same for a short video
//   GET /api/telop/preget?no=&t=&zorid=  -> the order stored at slot `no`, or code 404
// and, a configurable delay after an order was stored, plays the camera: it takes the order
// off the station and drops the ordered file with its meta file into the drop directory,
// described from the photo's `resource` row in the shared database.
//
// Controls for tests and demos (also as methods below):
//   GET /sim/state                          -> stored orders, pending deliveries, call count
//   GET /sim/login?mode=ok|503|not_json|code|data|no_token|number_token|null_token
//   GET /sim/orders?code=200                -> the code order calls answer with
//   GET /sim/seed?zorid=&file=&oper=        -> stores an order by hand (any oper)
//   GET /sim/deliver?zorid=                 -> delivers the pending orders now (0: all)
//
// Thread-safe: the HTTP handlers, the delivery thread and the control methods share the
// state under one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/message.h"

namespace sqlet {
class Operator;
}

namespace torvsim {

struct StoredOrder {
  std::string file;  // meta number the order names
  int64_t no = 0;    // slot at the station
  std::string oper;  // "pod", "vod" (or anything seeded by hand)
  int64_t target = 0;  // the camera
};

enum class LoginMode {
  kOk,             // code 200 with a text token
  kHttp503,        // HTTP status 503
  kNotJson,        // a body that is not JSON
  kCodeError,      // code 500 with a mesg
  kDataNotObject,  // code 200, "data" a text
  kNoToken,        // code 200, "data" without "token"
  kNumberToken,    // code 200, "token" a number
  kNullToken,      // code 200, "token" null
};
// "ok", "503", "not_json", "code", "data", "no_token", "number_token", "null_token".
bool ParseLoginMode(const std::string& name, LoginMode* mode);

struct Options {
  // Directory the ordered files are dropped into; empty: nothing is dropped (the order is
  // still taken off the station at delivery).
  std::string drop_dir;
  // Time from a stored order to its delivery; negative: only Deliver() delivers.
  std::chrono::milliseconds delay{std::chrono::seconds(120)};
  // The shared database, read to describe the dropped file; null: nothing is dropped.
  // Must outlive the simulator and be safe for use from the delivery thread.
  sqlet::Operator* db = nullptr;
  // Bodies of dropped files; empty: a generated PNG image, a placeholder video.
  std::string photo_body;
  std::string video_body;
  // One line per event (calls with the token redacted, deliveries, failures).
  std::function<void(const std::string&)> log;
};

struct Call {
  std::string path;
  http::Values query;
};

class Simulator {
 public:
  explicit Simulator(Options options);
  ~Simulator();  // stops serving and the delivery thread
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Answers one request of the interface above.
  void Handle(http::Response& w, http::Request& r);

  // Serves on address:port (port 0 picks a free one) on threads of its own. Throws when it
  // cannot listen. Url() is then "http://address:port".
  void Start(const std::string& address = "127.0.0.1", uint16_t port = 0);
  void Stop();
  std::string Url() const;

  // Replaces Options::drop_dir and Options::db, for callers that know them only after the
  // simulator listens (its URL goes into the service's configuration first).
  void SetDropTarget(const std::string& drop_dir, sqlet::Operator* db);
  void SetLoginMode(LoginMode mode);
  void SetOrderCode(int code);
  // Stores an order at the end of the camera's station list, as an order call does, without
  // scheduling a delivery.
  void Seed(int64_t zorid, const std::string& file, const std::string& oper);
  std::vector<StoredOrder> Orders(int64_t zorid) const;
  // Every call of the upstream interface so far (controls excluded), oldest first.
  std::vector<Call> Calls() const;
  // Calls whose path is `path`.
  size_t CallCount(const std::string& path) const;
  // The latest token handed out; "" before the first login.
  std::string LatestToken() const;
  // Delivers the pending orders of the camera (0: all cameras) now; returns how many.
  int Deliver(int64_t zorid = 0);
  size_t Pending() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace torvsim

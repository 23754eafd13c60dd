/*
 * Plays the upstream service over HTTP and then plays the camera that fetches each order.
 * Simulator::Handle sends upstream paths to State's Login, Order and Preget methods and /sim/
 * paths to Control, while a delivery thread started by the constructor runs DeliveryLoop. An
 * accepted order is stored in its camera's station list and, unless the delay is negative, queued
 * in `pending` with a due time. When a delivery falls due, or is asked for by hand, it is taken
 * off `pending`, its order is removed from the station, and Drop describes it from the database
 * and writes the files. All mutable state sits in State under one mutex; file and database work
 * runs outside it.
 */
#include "torv_sim/simulator.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/json/object.hpp>

#include "http/client.h"
#include "http/server.h"
#include "ruta/json.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"
#include "torv_sim/drop.h"

namespace torvsim {

namespace {

// Login appends each new token and erases the oldest once more than 16 are held, so a token is
// dropped by the 16th successful login after its own.
constexpr size_t kTokensKept = 16;  // tokens stay valid for this many later logins

// A scheduled fetch: at `due` the delivery removes the stored order with the same file and oper
// from camera `zorid` and drops the file.
struct Delivery {
  int64_t zorid = 0;
  std::string file;
  std::string oper;
  std::chrono::steady_clock::time_point due;
};

// Only the content type and body are set here; the HTTP status is left to the response.
void Json(http::Response& w, const boost::json::value& v) {
  w.Header().Set("Content-Type", "application/json");
  w.Write(ruta::WriteJson(v));
}

// The upstream envelope: the result code travels in the body only, so a refusal such as 401 or 500
// still arrives with the response's HTTP status (the login fault test expects HTTP 200 with code
// 500).
void Demand(http::Response& w, int64_t code, boost::json::value data, const std::string& mesg) {
  boost::json::object o;
  o["code"] = code;
  o["data"] = std::move(data);
  o["mesg"] = mesg;
  Json(w, o);
}

// A missing key, a key with no values and an empty value all give "", so callers cannot tell them
// apart.
std::string First(const http::Values& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

// Accepts an optional leading '-' followed only by digits: "-12" gives -12, while "", "-", "+5", "
// 5" and "0x01" are refused. Values beyond int64 pass the digit check, but stoll throws
// out_of_range and they are refused too.
bool ParseInt(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
  }
  try {
    *out = std::stoll(s);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Members are inserted as file, no, oper, target; the object keeps that order, and the test
// compares the serialized text against it.
boost::json::object OrderJson(const StoredOrder& o) {
  boost::json::object j;
  j["file"] = o.file;
  j["no"] = o.no;
  j["oper"] = o.oper;
  j["target"] = o.target;
  return j;
}

}  // namespace

// On an unknown name *mode is left untouched and false is returned.
bool ParseLoginMode(const std::string& name, LoginMode* mode) {
  static const std::map<std::string, LoginMode> kModes = {
      {"ok", LoginMode::kOk},           {"503", LoginMode::kHttp503},          {"not_json", LoginMode::kNotJson},
      {"code", LoginMode::kCodeError},  {"data", LoginMode::kDataNotObject},   {"no_token", LoginMode::kNoToken},
      {"number_token", LoginMode::kNumberToken}, {"null_token", LoginMode::kNullToken},
  };
  auto it = kModes.find(name);
  if (it == kModes.end()) return false;
  *mode = it->second;
  return true;
}

struct Simulator::State {
  Options opts;  // fixed after construction, except drop_dir and db (guarded by mu)

  mutable std::mutex mu;
  // Everything below up to `stop` is guarded by mu.
  LoginMode login_mode = LoginMode::kOk;
  // Any value other than 200 makes every order call answer with this code and store nothing.
  int order_code = 200;
  std::vector<std::string> tokens;                        // valid tokens, newest last
  // Lists are created on first use by operator[] in Store and Perform; each order's `no` equals
  // its index in the list.
  std::map<int64_t, std::vector<StoredOrder>> stations;  // camera -> stored orders in slot order
  // Unordered; DeliveryLoop scans all of it to find the earliest due time.
  std::vector<Delivery> pending;
  // Only ever appended to; /sim/ calls are not recorded.
  std::vector<Call> calls;
  bool stop = false;
  std::condition_variable cv;  // wakes the delivery thread: new delivery or stop

  // Started by the constructor and joined by the destructor; server and serving are created by
  // Start and cleared by Stop.
  std::thread deliverer;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  std::string url;

  void Log(const std::string& line) const {
    if (opts.log) opts.log(line);
  }

  // REQUIRES: mu held.
  bool TokenValid(const std::string& t) const {
    // An empty token, such as a missing t parameter, is refused without searching the list.
    return !t.empty() && std::find(tokens.begin(), tokens.end(), t) != tokens.end();
  }

  // REQUIRES: mu held. Appends the order unless the station holds the same one already;
  // returns true when it was added.
  bool Store(int64_t zorid, const std::string& file, const std::string& oper) {
    // Duplicates are matched on file and oper together, so the same file ordered as pod and as vod
    // takes two slots.
    std::vector<StoredOrder>& list = stations[zorid];
    for (const StoredOrder& o : list) {
      if (o.file == file && o.oper == oper) return false;
    }
    list.push_back(StoredOrder{file, 0, oper, zorid});
    // After a push the new order's `no` is its position: with two stored orders, the third gets 2.
    Renumber(list);
    return true;
  }

  // Slots are plain positions, so removing slot 0 moves every later order down by one.
  static void Renumber(std::vector<StoredOrder>& list) {
    for (size_t i = 0; i < list.size(); ++i) list[i].no = static_cast<int64_t>(i);
  }

  void Login(http::Response& w) {
    LoginMode mode;
    // The token is generated before the lock and is thrown away in every mode but kOk, so a fault
    // mode leaves LatestToken unchanged.
    std::string token = sys::NewToken();
    {
      std::lock_guard<std::mutex> l(mu);
      mode = login_mode;
      if (mode == LoginMode::kOk) {
        tokens.push_back(token);
        if (tokens.size() > kTokensKept) tokens.erase(tokens.begin());
      }
    }
    boost::json::object data;
    switch (mode) {
      case LoginMode::kOk:
        data["token"] = token;
        return Demand(w, 200, std::move(data), "ok");
      case LoginMode::kHttp503:
        w.WriteHeader(503);
        return w.Write("service unavailable\n");
      case LoginMode::kNotJson:
        w.Header().Set("Content-Type", "text/html");
        return w.Write("<html>maintenance</html>");
      case LoginMode::kCodeError:
        return Demand(w, 500, nullptr, "login disabled");
      case LoginMode::kDataNotObject:
        return Demand(w, 200, "token-as-data", "ok");
      case LoginMode::kNoToken:
        data["session"] = "none";
        return Demand(w, 200, std::move(data), "ok");
      case LoginMode::kNumberToken:
        data["token"] = 12345;
        return Demand(w, 200, std::move(data), "ok");
      case LoginMode::kNullToken:
        data["token"] = nullptr;
        return Demand(w, 200, std::move(data), "ok");
    }
  }

  // The checks run in a fixed order: the token (401), then zorid and file (400), then the
  // configured order code. Only a newly stored order with a non-negative delay is queued, so a
  // repeated order still gets 200 but no second delivery. notify_all wakes DeliveryLoop so it can
  // recompute its wait, and the answer is written after unlocking.
  void Order(http::Response& w, const http::Values& q, const std::string& oper) {
    int64_t zorid = 0;
    std::string file = First(q, "file");
    std::unique_lock<std::mutex> l(mu);
    if (!TokenValid(First(q, "t"))) return Demand(w, 401, nullptr, "invalid token");
    if (!ParseInt(First(q, "zorid"), &zorid) || file.empty()) return Demand(w, 400, nullptr, "bad arguments");
    if (order_code != 200) return Demand(w, order_code, nullptr, "station busy");
    if (Store(zorid, file, oper) && opts.delay.count() >= 0) {
      pending.push_back(Delivery{zorid, file, oper, std::chrono::steady_clock::now() + opts.delay});
      cv.notify_all();
    }
    l.unlock();
    Demand(w, 200, nullptr, "ok");
  }

  // `no` is a slot index. An unknown camera, a negative slot or a slot past the end each give 404;
  // find is used so that a query never creates an empty station.
  void Preget(http::Response& w, const http::Values& q) {
    int64_t zorid = 0, no = 0;
    std::lock_guard<std::mutex> l(mu);
    if (!TokenValid(First(q, "t"))) return Demand(w, 401, nullptr, "invalid token");
    if (!ParseInt(First(q, "zorid"), &zorid) || !ParseInt(First(q, "no"), &no))
      return Demand(w, 400, nullptr, "bad arguments");
    auto it = stations.find(zorid);
    if (it == stations.end() || no < 0 || no >= static_cast<int64_t>(it->second.size()))
      return Demand(w, 404, nullptr, "no order");
    Demand(w, 200, OrderJson(it->second[static_cast<size_t>(no)]), "ok");
  }

  void Control(http::Response& w, const std::string& path, const http::Values& q) {
    // Orders are keyed by the camera's decimal id, because JSON keys are text.
    if (path == "/sim/state") {
      boost::json::object out, orders;
      std::lock_guard<std::mutex> l(mu);
      for (const auto& [zorid, list] : stations) {
        boost::json::array a;
        for (const StoredOrder& o : list) a.push_back(OrderJson(o));
        orders[std::to_string(zorid)] = std::move(a);
      }
      out["orders"] = std::move(orders);
      out["pending"] = pending.size();
      out["calls"] = calls.size();
      return Json(w, out);
    }
    if (path == "/sim/login") {
      LoginMode mode;
      if (!ParseLoginMode(First(q, "mode"), &mode)) return Demand(w, 400, nullptr, "unknown mode");
      std::lock_guard<std::mutex> l(mu);
      login_mode = mode;
      return Demand(w, 200, nullptr, "ok");
    }
    if (path == "/sim/orders") {
      int64_t code = 0;
      if (!ParseInt(First(q, "code"), &code)) return Demand(w, 400, nullptr, "bad code");
      std::lock_guard<std::mutex> l(mu);
      order_code = static_cast<int>(code);
      return Demand(w, 200, nullptr, "ok");
    }
    // file and oper are not checked, and no delivery is queued for a seeded order.
    if (path == "/sim/seed") {
      int64_t zorid = 0;
      if (!ParseInt(First(q, "zorid"), &zorid)) return Demand(w, 400, nullptr, "bad zorid");
      std::lock_guard<std::mutex> l(mu);
      Store(zorid, First(q, "file"), First(q, "oper"));
      return Demand(w, 200, nullptr, "ok");
    }
    // A missing zorid leaves it at 0, which delivers the pending orders of every camera.
    if (path == "/sim/deliver") {
      int64_t zorid = 0;
      if (!First(q, "zorid").empty() && !ParseInt(First(q, "zorid"), &zorid))
        return Demand(w, 400, nullptr, "bad zorid");
      return Demand(w, 200, DeliverNow(zorid), "ok");
    }
    // An unknown /sim/ path gets the library's not-found answer, built from an empty request.
    http::NotFound(w, http::Request{});
  }

  // Takes the pending deliveries of the camera (of every camera when zorid is 0) off the
  // list and performs them now, outside the lock.
  int DeliverNow(int64_t zorid) { return Run(Take([&](const Delivery& d) { return zorid == 0 || d.zorid == zorid; })); }

  // stable_partition moves the matching deliveries to the end while keeping their relative order;
  // they are copied out and erased under the lock. The caller runs them only after the lock is
  // released, because Perform takes mu itself.
  template <class Pred>
  std::vector<Delivery> Take(Pred pred) {
    std::vector<Delivery> out;
    std::lock_guard<std::mutex> l(mu);
    auto it = std::stable_partition(pending.begin(), pending.end(), [&](const Delivery& d) { return !pred(d); });
    out.assign(it, pending.end());
    pending.erase(it, pending.end());
    return out;
  }

  // Returns how many deliveries ran, failed drops included, in the order Take returned them.
  int Run(const std::vector<Delivery>& due) {
    for (const Delivery& d : due) Perform(d);
    return static_cast<int>(due.size());
  }

  // The camera fetched the order: it leaves the station, and the file is dropped.
  void Perform(const Delivery& d) {
    {
      // The station entry is removed by the same (file, oper) key that Store uses for duplicates,
      // and the remaining slots are renumbered before the drop.
      std::lock_guard<std::mutex> l(mu);
      std::vector<StoredOrder>& list = stations[d.zorid];
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const StoredOrder& o) { return o.file == d.file && o.oper == d.oper; }),
                 list.end());
      Renumber(list);
    }
    // A failing drop is only logged, so the other deliveries in the batch and the delivery thread
    // itself carry on.
    try {
      std::string dropped = Drop(d);
      Log(dropped.empty() ? "delivered " + d.oper + " " + d.file + " of camera " + std::to_string(d.zorid) +
                                ": nothing dropped"
                          : "dropped " + dropped);
    } catch (const std::exception& e) {
      Log("delivery of " + d.oper + " " + d.file + " failed: " + e.what());
    }
  }

  // Describes the ordered file from the photo's resource row and drops it. Returns the meta
  // path, or "" when there is no drop directory, no database or no such resource.
  std::string Drop(const Delivery& d) {
    // Both are copied under the lock because SetDropTarget may change them concurrently; the query
    // itself runs without the lock.
    sqlet::Operator* db;
    std::string drop_dir;
    {
      std::lock_guard<std::mutex> l(mu);
      db = opts.db;
      drop_dir = opts.drop_dir;
    }
    if (drop_dir.empty() || !db) return "";
    // Looks up the resource whose hd_meta_no is the ordered file. ORDER BY file_type LIMIT 1 picks
    // a single row when several share it, and the LEFT JOIN with IFNULL turns a missing sync row
    // into ''.
    auto r = db->QueryRow(
        "SELECT r.id, r.biotope, r.video_meta_no, r.shoot_ts, IFNULL(s.video_meta_no, '') AS sync_video "
        "FROM resource r LEFT JOIN sync_resource s ON s.id = r.id "
        "WHERE r.zorid = ? AND r.hd_meta_no = ? ORDER BY r.file_type LIMIT 1",
        {d.zorid, d.file});
    if (!r) return "";
    // Only "vod" drops a video; "pod" and any oper seeded by hand drop a photo.
    bool video = d.oper == "vod";
    DropMeta m;
    m.data_type = video ? "video" : "photo";
    m.zorid = std::to_string(d.zorid);
    m.habitat = r->Str("biotope");
    m.shoot_time = r->Str("shoot_ts");
    if (video) {
      // The meta number the service matches the arriving video with.
      m.uuid = !r->Str("sync_video").empty() ? r->Str("sync_video")
               : !r->Str("video_meta_no").empty() ? r->Str("video_meta_no")
                                                  : "V" + d.file;
    } else {
      m.uuid = d.file;
      m.video_id = r->Str("video_meta_no");
    }
    // A video keeps the resource's folder and number but takes the MP4 extension. An id that
    // OriginPathFor refuses falls back to a fixed first-file path.
    m.origin_path = OriginPathFor(r->Str("id"), m.habitat, video ? "MP4" : "")
                        .value_or(video ? "DCIM/100MEDIA/IMAG0001.MP4" : "DCIM/100MEDIA/IMAG0001.JPG");
    // The generated picture is seeded with the camera id, so drops from one camera share a look.
    std::string body = video ? (opts.video_body.empty() ? std::string("torv_sim placeholder video\n") : opts.video_body)
                             : (opts.photo_body.empty() ? GeneratePng(640, 480, static_cast<uint32_t>(d.zorid))
                                                        : opts.photo_body);
    return WriteDrop(drop_dir, m, body);
  }

  // Holds mu except while deliveries run. The `now` snapshot is used both to decide and to Take,
  // so a delivery falling due in between waits for the next pass. With nothing pending it waits
  // for a notify; otherwise it waits until the earliest due time, and any wakeup just recomputes.
  // Deliveries still pending at stop are never performed.
  void DeliveryLoop() {
    std::unique_lock<std::mutex> l(mu);
    while (!stop) {
      auto now = std::chrono::steady_clock::now();
      auto next = std::chrono::steady_clock::time_point::max();
      bool due = false;
      for (const Delivery& d : pending) {
        if (d.due <= now) due = true;
        next = std::min(next, d.due);
      }
      if (due) {
        l.unlock();
        Run(Take([&](const Delivery& d) { return d.due <= now; }));
        l.lock();
        continue;
      }
      if (next == std::chrono::steady_clock::time_point::max()) {
        cv.wait(l);
      } else {
        cv.wait_until(l, next);
      }
    }
  }
};

// The options are moved in before the thread starts, so DeliveryLoop never sees them half set.
Simulator::Simulator(Options options) : s_(std::make_unique<State>()) {
  s_->opts = std::move(options);
  s_->deliverer = std::thread([this] { s_->DeliveryLoop(); });
}

// The server is stopped first so that no handler queues a new delivery; a delivery already running
// finishes before join returns.
Simulator::~Simulator() {
  Stop();
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->stop = true;
  }
  s_->cv.notify_all();
  s_->deliverer.join();
}

// /sim/ paths return before being recorded and before the method check, so controls accept any
// method. An upstream call is recorded even when it is then refused with 405 or not found.
void Simulator::Handle(http::Response& w, http::Request& r) {
  http::Values q = r.Query();
  s_->Log(r.method + " " + http::RedactUrl(r.target));
  if (r.path.rfind("/sim/", 0) == 0) return s_->Control(w, r.path, q);
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->calls.push_back(Call{r.path, q});
  }
  if (r.method != "GET") {
    w.WriteHeader(405);
    return w.Write("method not allowed\n");
  }
  if (r.path == "/api/login") return s_->Login(w);
  if (r.path == "/api/telop/pod") return s_->Order(w, q, "pod");
  if (r.path == "/api/telop/vod") return s_->Order(w, q, "vod");
  if (r.path == "/api/telop/preget") return s_->Preget(w, q);
  http::NotFound(w, r);
}

void Simulator::Start(const std::string& address, uint16_t port) {
  http::ServerOptions o;
  o.address = address;
  o.port = port;
  // Handlers run on up to four threads at once, which is why every State access takes mu.
  o.threads = 4;
  o.on_error = [this](const std::string& e) { s_->Log("http: " + e); };
  s_->server = std::make_unique<http::Server>(o, [this](http::Response& w, http::Request& r) { Handle(w, r); });
  // Listen runs before the URL is built, so that Port() reports the real port when 0 was asked
  // for.
  s_->server->Listen();
  s_->url = "http://" + (address.empty() ? std::string("127.0.0.1") : address) + ":" +
            std::to_string(s_->server->Port());
  s_->serving = std::thread([this] {
    try {
      s_->server->Serve();
    } catch (const std::exception& e) {
      s_->Log(std::string("serve: ") + e.what());
    }
  });
}

// Returns early when nothing is serving; resetting `server` makes a second call, such as the one
// in the destructor, do nothing.
void Simulator::Stop() {
  if (!s_->server) return;
  s_->server->Stop();
  if (s_->serving.joinable()) s_->serving.join();
  s_->server.reset();
}

std::string Simulator::Url() const { return s_->url; }

// Takes effect for deliveries whose Drop reads the options afterwards.
void Simulator::SetDropTarget(const std::string& drop_dir, sqlet::Operator* db) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->opts.drop_dir = drop_dir;
  s_->opts.db = db;
}

void Simulator::SetLoginMode(LoginMode mode) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->login_mode = mode;
}

void Simulator::SetOrderCode(int code) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->order_code = code;
}

// Nothing is queued, so the order stays at the station until something removes it.
void Simulator::Seed(int64_t zorid, const std::string& file, const std::string& oper) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->Store(zorid, file, oper);
}

std::vector<StoredOrder> Simulator::Orders(int64_t zorid) const {
  std::lock_guard<std::mutex> l(s_->mu);
  auto it = s_->stations.find(zorid);
  return it == s_->stations.end() ? std::vector<StoredOrder>{} : it->second;
}

std::vector<Call> Simulator::Calls() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->calls;
}

size_t Simulator::CallCount(const std::string& path) const {
  std::lock_guard<std::mutex> l(s_->mu);
  return static_cast<size_t>(
      std::count_if(s_->calls.begin(), s_->calls.end(), [&](const Call& c) { return c.path == path; }));
}

std::string Simulator::LatestToken() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->tokens.empty() ? std::string() : s_->tokens.back();
}

// Runs the drops on the caller's thread, so the files are written before this returns.
int Simulator::Deliver(int64_t zorid) { return s_->DeliverNow(zorid); }

size_t Simulator::Pending() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->pending.size();
}

}  // namespace torvsim

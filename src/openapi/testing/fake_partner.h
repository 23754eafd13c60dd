// A partner platform for tests and benchmarks: an in-process HTTP server on a free loopback
// port that records every request and answers each path as told. A path nobody told it
// about is answered 404 and listed by Unexpected(), so a test can fail on it.
// Thread-safe: requests arrive on the server's threads while the test reads the records.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/message.h"
#include "http/server.h"

namespace openapi_testing {

// {"code":200,"success":true}: what a partner answers to a message it took.
inline constexpr char kAccepted[] = "{\"code\":200,\"success\":true}";

class FakePartner {
 public:
  struct Received {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body = kAccepted;
  };
  using Answer = std::function<Reply(const http::Request&)>;

  explicit FakePartner(int threads = 4) {
    http::ServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.threads = threads;
    server_ = std::make_unique<http::Server>(o, [this](http::Response& w, http::Request& r) { Handle(w, r); });
    server_->Listen();
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~FakePartner() {
    server_->Stop();
    thread_.join();
  }
  FakePartner(const FakePartner&) = delete;
  FakePartner& operator=(const FakePartner&) = delete;

  int Port() const { return server_->Port(); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(Port()) + path; }

  // Answers requests to path with fn (any method).
  void On(const std::string& path, Answer fn) {
    std::lock_guard<std::mutex> l(mu_);
    answers_[path] = std::move(fn);
  }
  // Answers requests to path with a fixed status and body.
  void On(const std::string& path, int status, std::string body) {
    On(path, [status, body](const http::Request&) { return Reply{status, body}; });
  }

  // Runs fn with each request before it is recorded, on the thread that serves it. A test
  // that blocks in fn plays a partner slow to take a request in (a busy or descheduled
  // thread): the request has left its sender but is not in Calls() yet.
  void BeforeRecording(std::function<void(const http::Request&)> fn) {
    std::lock_guard<std::mutex> l(mu_);
    intake_ = std::move(fn);
  }

  // The requests to path, in arrival order.
  std::vector<Received> Calls(const std::string& path) const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<Received> out;
    for (const Received& r : received_)
      if (r.path == path) out.push_back(r);
    return out;
  }
  size_t Count(const std::string& path) const { return Calls(path).size(); }
  // Requests to paths without an answer.
  std::vector<Received> Unexpected() const {
    std::lock_guard<std::mutex> l(mu_);
    return unexpected_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    received_.clear();
    unexpected_.clear();
  }

 private:
  void Handle(http::Response& w, http::Request& r) {
    Received rec{r.method, r.path, r.header.Get("Content-Type"), r.body};
    std::function<void(const http::Request&)> intake;
    {
      std::lock_guard<std::mutex> l(mu_);
      intake = intake_;
    }
    if (intake) intake(r);
    Answer fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = answers_.find(r.path);
      if (it == answers_.end()) {
        unexpected_.push_back(rec);
      } else {
        received_.push_back(rec);
        fn = it->second;
      }
    }
    if (!fn) {
      w.WriteHeader(404);
      w.Write("no such partner path");
      return;
    }
    Reply reply = fn(r);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(reply.status);
    w.Write(reply.body);
  }

  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;  // guarded by mu_
  std::vector<Received> received_;         // guarded by mu_
  std::vector<Received> unexpected_;       // guarded by mu_
  std::function<void(const http::Request&)> intake_;  // guarded by mu_
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace openapi_testing

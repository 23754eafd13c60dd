/*
 * Tests an HTTP/1.1 server end to end over real loopback sockets, plus its content-type sniffing.
 * Running builds a Server, calls Listen, and runs Serve on an async thread; its destructor calls
 * Stop and waits. Each test then opens Client sockets, sends raw request bytes, and parses replies
 * with Client::Read. Read is deliberately strict: it rejects Transfer-Encoding and duplicate
 * Content-Length, so framing mistakes surface as exceptions. ErrorLog collects the server's
 * on_error lines under a mutex so tests can compare them exactly. Handlers share state with the
 * test thread through captured references, guarded by mutexes, promises or latches.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/mux.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// Upper bound for any single wait on the server; only reached when something is broken.
constexpr int kClientTimeoutSec = 10;

// One parsed response. Fields keep the order and spelling they arrived with, so tests can check
// duplicates, order and odd case.
struct Reply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;  // names as received
  std::string body;

  // Returns the value of the first field whose name matches, ignoring case. Returns an empty
  // string when there is none, so an absent field and an empty one look alike here; tests pair
  // this with Has to tell them apart.
  std::string Get(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    return {};
  }
  // Case-insensitive presence test, for fields whose value may legitimately be empty.
  bool Has(std::string_view name) const {
    for (const auto& f : fields)
      if (strcasecmp(f.first.c_str(), std::string(name).c_str()) == 0) return true;
    return false;
  }
};

// A blocking client on a plain socket, with a receive time-out so that a broken server fails
// a test instead of hanging it.
class Client {
 public:
  // rcvbuf: the socket's receive buffer in bytes (0: the system's, which grows to megabytes).
  explicit Client(uint16_t port, bool ipv6 = false, int rcvbuf = 0) {
    // The address family must match the one used in connect below; ipv6 picks both.
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    // Set before connect so that the smaller buffer applies to this connection. A small buffer
    // fills quickly, which lets tests stall the server's writes; 64 KiB is used for that below.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // With these time-outs, a blocking recv or send that waits 10 s fails with EAGAIN. Fill turns
    // that into a "client time-out" exception instead of a hung test.
    timeval tv{kClientTimeoutSec, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // errno is copied before close, because close may overwrite it.
    if (rc != 0) {
      std::string err = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("connect: " + err);
    }
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // send may accept only part of the data, so the loop resends the rest. MSG_NOSIGNAL makes a peer
  // that has closed produce an error, and so an exception, instead of a SIGPIPE that would kill
  // the test process.
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) throw std::runtime_error("send: " + std::string(std::strerror(errno)));
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one response. head: it answers a HEAD request (a header only). The server always
  // sends Content-Length (or no body at all), so that is all this reader understands.
  Reply Read(bool head = false) {
    // buf_ may already hold bytes beyond this reply, from pipelined replies or the tail of an
    // earlier Fill, so the search runs on the buffer first and reads more only when needed.
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) throw std::runtime_error("connection ended before a whole header");
    }
    const std::string header = buf_.substr(0, end);
    // Removes the header and its blank-line terminator (4 bytes), leaving any body and later
    // replies in buf_.
    buf_.erase(0, end + 4);

    Reply r;
    size_t line_end = header.find("\r\n");
    const std::string status_line = header.substr(0, line_end);
    // "HTTP/1.1 200 OK"
    if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0 || status_line[8] != ' ') {
      throw std::runtime_error("bad status line: " + status_line);
    }
    // stoi throws on a non-numeric code, which fails the test as a parse error.
    r.status = std::stoi(status_line.substr(9, 3));
    r.reason = status_line.size() > 13 ? status_line.substr(13) : "";
    // Each pass takes the next CRLF-delimited field line. The last line has no CRLF after it,
    // because the terminator was cut off, so npos marks it.
    while (line_end != std::string::npos) {
      size_t start = line_end + 2;
      line_end = header.find("\r\n", start);
      std::string line = header.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      size_t colon = line.find(':');
      if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
      // Leading spaces of the value are skipped; trailing ones are kept as sent.
      size_t value = line.find_first_not_of(' ', colon + 1);
      r.fields.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
    // Content-Length fields are counted, not just looked up, so a duplicated length fails here
    // instead of being silently resolved.
    int lengths = 0;
    for (const auto& f : r.fields) lengths += strcasecmp(f.first.c_str(), "Content-Length") == 0;
    if (lengths > 1) throw std::runtime_error("Content-Length sent twice");
    if (r.Has("Transfer-Encoding")) throw std::runtime_error("unexpected Transfer-Encoding");
    // These replies carry no body whatever their Content-Length says. For example, a HEAD reply
    // with "Content-Length: 100000" consumes 0 body bytes, so the next reply's bytes are not
    // swallowed.
    const bool no_body = head || r.status / 100 == 1 || r.status == 204 || r.status == 304;
    if (!no_body && lengths == 0) throw std::runtime_error("reply without Content-Length");
    // stoull throws on a malformed length.
    const size_t length = no_body ? 0 : std::stoull(r.Get("Content-Length"));
    // Any bytes beyond length stay in buf_ for the next Read, which is what lets pipelined replies
    // be read one by one.
    while (buf_.size() < length) {
      if (!Fill()) throw std::runtime_error("connection ended in the body");
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // Reads and drops everything until the server closes. Returns the number of bytes dropped,
  // or -1 when the server kept the connection open for the whole client time-out.
  int64_t WaitClosed() {
    // Bytes already buffered by earlier reads count toward the total, so the result is everything
    // received after the last whole Read.
    int64_t total = static_cast<int64_t>(buf_.size());
    buf_.clear();
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n > 0) {
        total += n;
        continue;
      }
      // A reset counts as closed, like an orderly end. A server that closes with unread request
      // bytes may send RST instead of FIN. Any other error, including the receive time-out's
      // EAGAIN, returns -1.
      if (n == 0 || errno == ECONNRESET) return total;
      if (errno == EINTR) continue;
      return -1;
    }
  }

  // Makes every later read wait `pause` first and take at most `bytes`: a slow reader.
  void Pace(size_t bytes, std::chrono::milliseconds pause) {
    // Only Fill uses these, so they affect Read and Buffer but not WaitClosed.
    pace_bytes_ = bytes;
    pace_ = pause;
  }

  // Reads until the buffered reply data holds at least n bytes (header included), or the
  // connection ends; returns how many it holds.
  size_t Buffer(size_t n) {
    // Stops early on end of connection, so the result can be below n; callers compare it with n.
    while (buf_.size() < n && Fill()) {
    }
    return buf_.size();
  }

  // "127.0.0.1:port" of this end.
  std::string LocalAddr() const {
    // sockaddr_storage fits both families. The family read back decides the format, with IPv6
    // hosts in brackets, matching the remote_addr the server reports.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }

 private:
  // Appends one recv's worth to buf_. Returns true when bytes arrived and false on an orderly
  // close or a hard error such as a reset. It throws only on the receive time-out, so a server
  // that neither answers nor closes fails the test.
  bool Fill() {
    if (pace_.count() > 0) std::this_thread::sleep_for(pace_);
    // Resized on every call so that a Pace change applies from the next read; unpaced reads take
    // up to 16 KiB.
    chunk_.resize(pace_bytes_ > 0 ? pace_bytes_ : 16 * 1024);
    char* chunk = chunk_.data();
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, chunk_.size(), 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw std::runtime_error("client time-out");
      return false;
    }
  }

  int fd_ = -1;
  // Received bytes not yet consumed by Read, possibly spanning several replies.
  std::string buf_;
  std::vector<char> chunk_;
  size_t pace_bytes_ = 0;
  std::chrono::milliseconds pace_{0};
};

// Failures the server reports through on_error.
class ErrorLog {
 public:
  // The lambda captures this, so the ErrorLog must outlive the server. Tests declare it before
  // Running, so it is destroyed after the server has stopped.
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& s) {
      std::lock_guard lock(mu_);
      lines_.push_back(s);
    };
  }
  // Returns a copy taken under the lock, because server threads may still append.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Port 0 lets the system pick a free port, read back through Port(), so tests can run in parallel
// without clashing.
ServerOptions TestOptions() {
  ServerOptions o;
  o.address = "127.0.0.1";
  o.port = 0;
  o.threads = 4;
  return o;
}

// A server serving on its own thread for the test's lifetime.
class Running {
 public:
  // Listen runs before Serve's thread starts, so port() is valid and connections are accepted
  // (queued) as soon as the constructor returns.
  Running(ServerOptions options, HandlerFunc handler) : server_(std::move(options), std::move(handler)) {
    server_.Listen();
    done_ = std::async(std::launch::async, [this] { server_.Serve(); });
  }
  // Uses wait rather than get so that an exception from Serve is not rethrown in a destructor.
  // valid() is false once Ended has called get.
  ~Running() {
    server_.Stop();
    if (done_.valid()) done_.wait();
  }
  uint16_t port() const { return server_.Port(); }
  Server& server() { return server_; }
  // Waits (bounded) for Serve to return; rethrows what it threw.
  bool Ended() {
    if (done_.wait_for(std::chrono::seconds(kClientTimeoutSec)) != std::future_status::ready) return false;
    done_.get();
    return true;
  }

 private:
  Server server_;
  std::future<void> done_;
};

// Answers with a description of the request as the handler saw it.
void Echo(Response& w, Request& r) {
  std::string out = r.method + " " + r.target + " path=" + r.path + " query=" + r.raw_query + " body=" + r.body +
                    " remote=" + r.remote_addr;
  // GetAll yields every value of a repeated field in arrival order; the second case below expects
  // "twice=1 twice=2".
  for (const auto& v : r.header.GetAll("X-Twice")) out += " twice=" + v;
  w.Header().Set("Content-Type", "text/plain");
  w.Write(out);
}

// extra is inserted verbatim, so each field in it must end with its own CRLF; the final CRLF ends
// the header.
std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// The process id and test name keep directories apart between tests and concurrent runs. Callers
// remove the directory themselves.
std::filesystem::path TempDir() {
  auto dir = std::filesystem::temp_directory_path() /
             ("http_server_test_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
  return dir;
}

// All four requests share one connection, so each reply's framing must be exact or the next Read
// fails. Expected bodies show that target and query stay raw while path is percent-decoded:
// "/c%20d" becomes path "/c d".
TEST(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  Running srv(TestOptions(), Echo);
  Client c(srv.port());
  const std::string me = c.LocalAddr();
  struct Case {
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {Get("/a?x=1&y=%20"), "GET /a?x=1&y=%20 path=/a query=x=1&y=%20 body= remote=" + me},
      {"POST /api/b HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nX-Twice: 1\r\nX-Twice: 2\r\n\r\nhello",
       "POST /api/b path=/api/b query= body=hello remote=" + me + " twice=1 twice=2"},
      {"PUT /c%20d HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "PUT /c%20d path=/c d query= body=abcde remote=" + me},
      {Get("/last"), "GET /last path=/last query= body= remote=" + me},
  };
  // SCOPED_TRACE tags each failure with the request that produced it.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    c.Send(k.request);
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, k.body);
    // The length must match the body the handler wrote, even when the request body came chunked.
    EXPECT_EQ(r.Get("Content-Length"), std::to_string(k.body.size()));
  }
}

// All requests go out in one send before any reply is read. The server must parse them back to
// back, including the POST body in the middle, and answer in arrival order.
TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Running srv(TestOptions(), Echo);
  Client c(srv.port());
  c.Send(Get("/1") + Get("/2") + "POST /3 HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx" + Get("/4"));
  // Each reply's body must start with the method and target of the request at the same position.
  for (const std::string prefix : {"GET /1 ", "GET /2 ", "POST /3 ", "GET /4 "}) {
    SCOPED_TRACE(prefix);
    Reply r = c.Read();
    EXPECT_EQ(r.body.substr(0, prefix.size()), prefix);
  }
}

// Extension methods and the lowercase "get" must reach the handler unchanged, neither rejected nor
// case-folded.
TEST(ServerTest, MethodsReachTheHandlerAsSent) {
  Running srv(TestOptions(), [](Response& w, Request& r) { w.Write(r.method); });
  Client c(srv.port());
  for (const std::string method : {"GET", "POST", "PROPFIND", "TRACE", "DELETE", "OPTIONS", "get", "MKCOL"}) {
    SCOPED_TRACE(method);
    // Content-Length 0 gives every method the same framing, whether or not it usually carries a
    // body.
    c.Send(method + " /x HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, method);
  }
}

// Seconds between the Date header and now, or a large number when it does not parse.
long DateSkew(const std::string& date) {
  std::tm tm{};
  const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0' || date.size() != 29) return 1L << 30;
  return std::labs(static_cast<long>(timegm(&tm) - std::time(nullptr)));
}

// Fields the handler adds keep their spelling, order and duplicates. The server supplies Date and
// Content-Length, and its computed length overrides one set by the handler. Empty, 204 and unknown
// statuses get the framing and reason text shown in the table.
TEST(ServerTest, ResponseHeaderAsTheHandlerWroteIt) {
  HandlerFunc h = [](Response& w, Request& r) {
    if (r.path == "/fields") {
      w.Header().Add("x-MiXeD-Case", "1");
      w.Header().Add("Set-Cookie", "a=1");
      w.Header().Add("Set-Cookie", "b=2");
      // The reply carries "2", the size of the body actually written, not this value.
      w.Header().Set("Content-Length", "999");  // the server knows better
      w.Header().Set("content-TYPE", "application/json");  // a known name, spelt oddly
      w.WriteHeader(201);
      w.Write("{}");
    } else if (r.path == "/html") {
      w.Write("<!DOCTYPE html><html></html>");
    } else if (r.path == "/text") {
      w.Write("Not Found");
    } else if (r.path == "/empty") {
      w.WriteHeader(200);
    } else if (r.path == "/nocontent") {
      w.WriteHeader(204);
      w.Write("dropped");
    } else if (r.path == "/odd") {
      w.WriteHeader(599);
    } else if (r.path == "/date") {
      w.Header().Set("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
    }
  };
  Running srv(TestOptions(), h);
  Client c(srv.port());

  c.Send(Get("/fields"));
  Reply r = c.Read();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.reason, "Created");
  // Drops the two fields the server adds; what is left must be exactly the handler's fields in its
  // order.
  std::vector<std::pair<std::string, std::string>> handler_fields;
  for (const auto& f : r.fields)
    if (f.first != "Date" && f.first != "Content-Length") handler_fields.push_back(f);
  EXPECT_EQ(handler_fields, (std::vector<std::pair<std::string, std::string>>{
                                {"x-MiXeD-Case", "1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"},
                                {"content-TYPE", "application/json"}}));
  EXPECT_EQ(r.Get("Content-Length"), "2");
  EXPECT_LE(DateSkew(r.Get("Date")), 60) << r.Get("Date");
  // The server adds no Server field of its own.
  EXPECT_FALSE(r.Has("Server"));

  struct Case {
    std::string path;
    int status;
    std::string reason;
    std::string content_type;    // "" when absent
    std::string content_length;  // "" when absent
    std::string body;
  };
  // With no Content-Type set, one is sniffed from the body. An empty 200 gets Content-Length 0 and
  // no type. A 204 has no length and its written body is dropped. 599 has no known reason text, so
  // the reason is "status code 599".
  const Case cases[] = {
      {"/html", 200, "OK", "text/html; charset=utf-8", "28", "<!DOCTYPE html><html></html>"},
      {"/text", 200, "OK", "text/plain; charset=utf-8", "9", "Not Found"},
      {"/empty", 200, "OK", "", "0", ""},
      {"/nocontent", 204, "No Content", "", "", ""},
      {"/odd", 599, "status code 599", "", "0", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    c.Send(Get(k.path));
    Reply got = c.Read();
    EXPECT_EQ(got.status, k.status);
    EXPECT_EQ(got.reason, k.reason);
    EXPECT_EQ(got.Get("Content-Type"), k.content_type);
    EXPECT_EQ(got.Has("Content-Type"), !k.content_type.empty());
    EXPECT_EQ(got.Get("Content-Length"), k.content_length);
    EXPECT_EQ(got.Has("Content-Length"), !k.content_length.empty());
    EXPECT_EQ(got.body, k.body);
  }

  // A Date the handler set is the only one.
  c.Send(Get("/date"));
  Reply dated = c.Read();
  int dates = 0;
  // Names are compared case-sensitively here because the server's own Date uses this spelling.
  for (const auto& f : dated.fields) dates += f.first == "Date";
  EXPECT_EQ(dates, 1);
  EXPECT_EQ(dated.Get("Date"), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// Writes size bytes of a position-dependent pattern, so that a lost, doubled or reordered
// piece shows.
std::string WritePatternFile(const std::filesystem::path& path, size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  // The temporary stream is flushed and closed at the end of this statement, before the server can
  // read the file.
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

// A HEAD reply must carry the Content-Length a GET would: 5 for a written body, the file size for
// SendFile, or the value a handler set without writing. It must send no body bytes.
TEST(ServerTest, HeadGetsTheHeaderOfGetWithoutBody) {
  auto dir = TempDir();
  const std::string file = (dir / "f.bin").string();
  WritePatternFile(file, 100000);
  std::vector<std::string> methods;  // as the handler saw them; only the test thread reads after replies
  std::mutex mu;
  HandlerFunc h = [&](Response& w, Request& r) {
    {
      std::lock_guard lock(mu);
      methods.push_back(r.method);
    }
    if (r.path == "/file") {
      w.SendFile(file);
    } else if (r.path == "/announced") {
      // The handler writes nothing, yet the HEAD reply must keep 1234 instead of replacing it with
      // 0.
      w.Header().Set("Content-Length", "1234");  // a HEAD handler that skips the body
    } else {
      w.Write("hello");
    }
  };
  Running srv(TestOptions(), h);
  Client c(srv.port());
  struct Case {
    std::string path;
    std::string length;
  };
  const Case cases[] = {{"/text", "5"}, {"/file", "100000"}, {"/announced", "1234"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    c.Send("HEAD " + k.path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    Reply r = c.Read(/*head=*/true);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("Content-Length"), k.length);
    // Any body bytes would be read as the start of the next reply.
    c.Send(Get("/text"));
    Reply next = c.Read();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "hello");
  }
  std::lock_guard lock(mu);
  // Each HEAD reaches the handler as HEAD, not rewritten to GET, and every probing GET is seen in
  // between.
  EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "GET", "HEAD", "GET", "HEAD", "GET"}));
  std::filesystem::remove_all(dir);
}

// The file is over 3 MiB and not a round size, so chunked reads and partial sends inside SendFile
// must line up exactly. A second round proves the connection stays usable after a file body.
TEST(ServerTest, StreamsAFileIntact) {
  auto dir = TempDir();
  const std::string file = (dir / "big.bin").string();
  const std::string data = WritePatternFile(file, 3 * 1024 * 1024 + 4321);
  Running srv(TestOptions(), [&](Response& w, Request&) {
    w.Header().Set("Content-Type", "application/octet-stream");
    w.SendFile(file);
  });
  Client c(srv.port());
  for (int round = 0; round < 2; ++round) {  // and the connection goes on afterwards
    SCOPED_TRACE(round);
    c.Send(Get("/big.bin"));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("Content-Length"), std::to_string(data.size()));
    // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing two multi-megabyte strings.
    EXPECT_TRUE(r.body == data) << "body of " << r.body.size() << " bytes differs";
  }
  std::filesystem::remove_all(dir);
}

// Peak resident set size of this process in KiB, or -1.
long PeakRssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The server runs in this process, so its memory counts in this process's peak RSS. If SendFile
// loaded the 96 MiB file, the peak would grow by roughly that much instead of staying under 16
// MiB.
TEST(ServerTest, FileBodyIsStreamedNotLoaded) {
  auto dir = TempDir();
  const std::string file = (dir / "sparse.bin").string();
  constexpr off_t kSize = 96 * 1024 * 1024;
  {
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);  // sparse: costs no disk and no page cache to make
    ::close(fd);
  }
  Running srv(TestOptions(), [&](Response& w, Request&) { w.SendFile(file); });
  Client c(srv.port());
  // Connection: close makes the server close after the body, which is how WaitClosed knows the
  // transfer ended.
  c.Send(Get("/sparse.bin", "Connection: close\r\n"));

  // Reset the peak to the current size, so that the peak below is the transfer's.
  {
    // On Linux, writing "5" here resets the peak resident size (VmHWM) to the current one.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    if (!clear) GTEST_SKIP() << "cannot reset the peak RSS here";
  }
  const long before = PeakRssKib();
  ASSERT_GT(before, 0);
  // WaitClosed reuses one 64 KiB buffer and keeps nothing, so the client adds almost nothing to
  // the peak.
  const int64_t received = c.WaitClosed();  // header and body, dropped as they arrive
  const long grown = PeakRssKib() - before;
  // Greater, not equal, because the header bytes are counted too.
  EXPECT_GT(received, kSize);
  EXPECT_LT(grown, 16 * 1024) << "peak RSS grew by " << grown << " KiB for a " << kSize / 1024 << " KiB file";
  std::filesystem::remove_all(dir);
}

// Both a missing path and a directory must turn into a 500 with a plain-text body. The handler's
// image/png Content-Type is replaced, and each failure is reported through on_error.
TEST(ServerTest, FileThatCannotBeOpenedGives500) {
  auto dir = TempDir();
  ErrorLog errors;
  ServerOptions o = TestOptions();
  o.on_error = errors.Sink();
  const std::string missing = (dir / "missing.bin").string();
  const std::string directory = dir.string();
  Running srv(o, [&](Response& w, Request& r) {
    w.Header().Set("Content-Type", "image/png");
    w.SendFile(r.path == "/missing" ? missing : directory);
  });
  Client c(srv.port());
  for (const std::string path : {"/missing", "/directory"}) {
    SCOPED_TRACE(path);
    c.Send(Get(path));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal Server Error\n");
    EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // A third failing request on the same connection shows that the 500 did not close it; it also
  // makes the third log line.
  c.Send(Get("/missing", "Connection: close\r\n"));  // the connection was kept
  EXPECT_EQ(c.Read().status, 500);
  auto lines = errors.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "http: open " + missing + ": no such file or directory");
  EXPECT_EQ(lines[1], "http: open " + directory + ": is a directory");
  std::filesystem::remove_all(dir);
}

// Each case uses a fresh connection because every error case closes its connection. Limits: 1024
// body bytes and 4096 header bytes.
TEST(ServerTest, LimitsAndMalformedRequests) {
  ServerOptions o = TestOptions();
  o.body_limit = 1024;
  o.header_limit = 4096;
  Running srv(o, Echo);
  const std::string kb(1024, 'a');
  const std::string half(512, 'b');
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // Chunk sizes are hex: two "200" chunks are 2 * 512 = 1024 bytes, exactly the limit, and one
  // extra 1-byte chunk makes 1025, over it. The announced 99999999 is refused from the length
  // alone, with no body sent.
  const Case cases[] = {
      {"body at the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" + kb, 200},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1025\r\n\r\n" + kb + "a", 413},
      {"announced over the limit, not sent", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999\r\n\r\n", 413},
      {"chunked at the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + half + "\r\n200\r\n" + half +
           "\r\n0\r\n\r\n",
       200},
      {"chunked over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + half + "\r\n200\r\n" + half +
           "\r\n1\r\nc\r\n0\r\n\r\n",
       413},
      {"header over the limit", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n", 431},
      {"field without colon", "GET / HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 12x\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"bad version", "GET / HTTP/9\r\nHost: t\r\n\r\n", 400},
      {"bad escape in the path", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"target not a path", "GET a/b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(srv.port());
    c.Send(k.request);
    Reply r = c.Read();
    EXPECT_EQ(r.status, k.status);
    // Checks that the text after "body=" starts with all 1024 expected bytes. The longer search
    // string is found at the same position as "body=" only when the whole body got through.
    // Chunked cases send 'b's, the others 'a's.
    if (k.status == 200) {
      EXPECT_EQ(r.body.find("body=" + std::string(1024, k.request.find("chunked") == std::string::npos ? 'a' : 'b')),
                r.body.find("body="));
      continue;
    }
    // Error bodies are the code, a space and StatusText of it.
    EXPECT_EQ(r.body, std::to_string(k.status) + " " + std::string(StatusText(k.status)));
    EXPECT_EQ(r.Get("Connection"), "close");
    // WaitClosed returns -1 only if the server kept the connection open through the client
    // time-out.
    EXPECT_GE(c.WaitClosed(), 0) << "connection left open";
  }
}

// Expect: 100-continue gets an interim 100 before the body is sent. An announced length over the
// limit is refused with 413 instead of being invited, and an unknown expectation gets 417.
TEST(ServerTest, ExpectContinue) {
  ServerOptions o = TestOptions();
  o.body_limit = 100;
  Running srv(o, Echo);
  {
    SCOPED_TRACE("body sent after 100 Continue");
    Client c(srv.port());
    c.Send("PUT /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // Read treats 1xx as bodyless, so the final reply after the body can be read next.
    Reply interim = c.Read();
    EXPECT_EQ(interim.status, 100);
    c.Send("hello");
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("body=hello "), std::string::npos) << r.body;
  }
  {
    SCOPED_TRACE("body over the limit is refused before it is sent");
    Client c(srv.port());
    c.Send("PUT /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 101\r\n\r\n");
    EXPECT_EQ(c.Read().status, 413);
  }
  {
    SCOPED_TRACE("unknown expectation");
    Client c(srv.port());
    c.Send("PUT /up HTTP/1.1\r\nHost: t\r\nExpect: something-else\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(c.Read().status, 417);
  }
}

// Persistence follows version, Connection field and handler. HTTP/1.1 stays open unless closed,
// and a close request is echoed. HTTP/1.0 closes by default without a Connection field, and stays
// open only with keep-alive, which the reply echoes.
TEST(ServerTest, ConnectionPersistence) {
  HandlerFunc h = [](Response& w, Request& r) {
    if (r.path == "/close") w.Header().Set("Connection", "close");
    w.Write("ok");
  };
  Running srv(TestOptions(), h);
  struct Case {
    std::string name;
    std::string request;
    bool kept;
    std::string connection;  // the reply's Connection field
  };
  const Case cases[] = {
      {"HTTP/1.1", Get("/"), true, ""},
      {"HTTP/1.1 asking to close", Get("/", "Connection: close\r\n"), false, "close"},
      {"handler closes", Get("/close"), false, "close"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", false, ""},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(srv.port());
    c.Send(k.request);
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("Connection"), k.connection);
    if (k.kept) {
      c.Send(k.request);
      EXPECT_EQ(c.Read().body, "ok");
    } else {
      // 0 because the reply was already read completely and nothing follows it before the close.
      EXPECT_EQ(c.WaitClosed(), 0);
    }
  }
}

// Lets a blocked handler go, at the latest when the test ends (also when an assertion
// returns early), so that the server can be stopped.
struct Releaser {
  std::latch& l;
  bool done = false;
  void Go() {
    if (!done) l.count_down();
    done = true;
  }
  ~Releaser() { Go(); }
};

// With two worker threads and one held inside a handler, the remaining thread must still serve new
// connections while an idle open connection sits unused.
TEST(ServerTest, BlockedHandlerDoesNotStallOtherConnections) {
  ServerOptions o = TestOptions();
  o.threads = 2;
  std::promise<void> entered;
  std::latch release(1);
  HandlerFunc h = [&](Response& w, Request& r) {
    if (r.path == "/block") {
      entered.set_value();
      release.wait();
    }
    w.Write(r.path);
  };
  Running srv(o, h);
  // Whatever happens below, the blocked handler is let go before the server is stopped.
  Releaser releaser{release};

  Client blocked(srv.port());
  blocked.Send(Get("/block"));
  // Waits until the handler is really blocked, so the requests below run while one thread is held.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(kClientTimeoutSec)), std::future_status::ready);

  // One thread is held; the other serves several connections, new and idle ones alike.
  Client idle(srv.port());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Client other(srv.port());
    other.Send(Get("/fast"));
    EXPECT_EQ(other.Read().body, "/fast");
  }
  releaser.Go();
  EXPECT_EQ(blocked.Read().body, "/block");
}

// The handler set 201 and wrote "partial" before throwing, yet the client sees only a clean 500.
// The written bytes had not been sent, and the connection is closed after the error reply. The
// logged line names the peer address and the exception text.
TEST(ServerTest, HandlerExceptionGives500AndClosesTheConnection) {
  ErrorLog errors;
  ServerOptions o = TestOptions();
  o.on_error = errors.Sink();
  Running srv(o, [](Response& w, Request&) {
    w.WriteHeader(201);
    w.Write("partial");
    throw std::runtime_error("boom");
  });
  Client c(srv.port());
  c.Send(Get("/"));
  Reply r = c.Read();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.reason, "Internal Server Error");
  EXPECT_EQ(r.body, "Internal Server Error\n");
  EXPECT_EQ(r.Get("Connection"), "close");
  EXPECT_EQ(c.WaitClosed(), 0);
  EXPECT_EQ(errors.Lines(), std::vector<std::string>{"http: panic serving " + c.LocalAddr() + ": boom"});
}

TEST(ServerTest, TimeoutsCloseTheConnection) {
  auto dir = TempDir();
  const std::string file = (dir / "sparse.bin").string();
  {
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Sparse, so 256 MiB costs no disk, but sending all of it to a reader that stalls would take
    // far more than the time-outs allow.
    ASSERT_EQ(::ftruncate(fd, 256 * 1024 * 1024), 0);
    ::close(fd);
  }
  ServerOptions o = TestOptions();
  // All three time-outs are 100 ms, so each case closes quickly.
  o.read_timeout = 100ms;
  o.write_timeout = 100ms;
  o.idle_timeout = 100ms;
  Running srv(o, [&](Response& w, Request& r) {
    if (r.path == "/file") {
      w.SendFile(file);
    } else {
      w.Write("ok");
    }
  });
  struct Case {
    std::string name;
    std::string request;
    // When true, the request is complete and answered first, and the close comes from the idle
    // time-out. Otherwise a partial header or body must trip the read time-out.
    bool answered;  // a whole request goes first
  };
  const Case cases[] = {
      {"idle after a request", Get("/"), true},
      {"header not finished", "GET / HTTP/1.1\r\nHos", false},
      {"body not finished", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12345", false},
      {"chunked body not finished", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(srv.port());
    c.Send(k.request);
    if (k.answered) {
      EXPECT_EQ(c.Read().body, "ok");
    }
    EXPECT_EQ(c.WaitClosed(), 0);
  }
  {
    // A reader that takes nothing more: cut after one write time-out without progress.
    SCOPED_TRACE("reader that stops");
    // A 64 KiB receive buffer fills quickly, so the server's writes block once the client stops
    // reading.
    Client c(srv.port(), false, 64 * 1024);
    c.Send(Get("/file"));
    // Waits for the first reply bytes, so the server has started writing before the pause.
    EXPECT_GT(c.Buffer(1), 0u);
    std::this_thread::sleep_for(500ms);  // five time-outs without reading
    int64_t got = c.WaitClosed();
    EXPECT_GT(got, 0);
    // Some bytes but far fewer than the file show that the server cut the reply instead of
    // finishing it.
    EXPECT_LT(got, 256 * 1024 * 1024);
  }
  std::filesystem::remove_all(dir);
}

// The write time-out bounds a period in which the peer takes no byte, not the reply: a reader
// that keeps taking bytes is served however long the whole reply takes; one that stops reading
// is cut off one period after it stopped.
TEST(ServerTest, WriteTimeoutBoundsAStallNotTheReply) {
  auto dir = TempDir();
  const std::string file = (dir / "pattern.bin").string();
  constexpr size_t kSize = 16 * 1024 * 1024;
  const std::string data = WritePatternFile(file, kSize);
  ServerOptions o = TestOptions();
  // The slow cases read 256 KiB every 10 ms: 16 MiB / 256 KiB = 64 reads, so at least 640 ms in
  // total, several time-outs long.
  o.write_timeout = 200ms;
  Running srv(o, [&](Response& w, Request& r) {
    if (r.path == "/file") {
      w.SendFile(file);
    } else {
      w.Write(data);  // the same bytes from memory
    }
  });
  struct Case {
    std::string name, path;
    size_t read_bytes;               // per read
    std::chrono::milliseconds pause;  // before each read
    int rcvbuf;                       // 0: the system's
    size_t stop_after;               // stop reading after this many bytes; 0: never
  } cases[] = {
      // Reads 10 ms apart: the reply takes several time-outs.
      {"file, slow reader", "/file", 256 * 1024, 10ms, 0, 0},
      {"memory body, slow reader", "/mem", 256 * 1024, 10ms, 0, 0},
      {"file, reader that stops", "/file", 64 * 1024, 0ms, 64 * 1024, 1024 * 1024},
      {"memory body, reader that stops", "/mem", 64 * 1024, 0ms, 64 * 1024, 1024 * 1024},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(srv.port(), false, k.rcvbuf);
    c.Pace(k.read_bytes, k.pause);
    c.Send(Get(k.path));
    if (k.stop_after == 0) {
      const auto start = std::chrono::steady_clock::now();
      Reply r = c.Read();
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.body == data) << "got " << r.body.size() << " bytes";
      // Longer than one time-out, or this case proves nothing.
      EXPECT_GT(std::chrono::steady_clock::now() - start, o.write_timeout);
    } else {
      // Reads about 1 MiB and then stops. With the 64 KiB receive buffer, the server's next writes
      // stall.
      EXPECT_GE(c.Buffer(k.stop_after), k.stop_after);
      std::this_thread::sleep_for(1s);  // five time-outs without reading
      c.Pace(0, 0ms);
      const int64_t got = c.WaitClosed();
      EXPECT_GE(got, 0) << "the connection was kept open";
      // got includes every byte received, since nothing was consumed by Read, so fewer than kSize
      // bytes means the reply was cut.
      EXPECT_LT(static_cast<size_t>(got), kSize);
    }
  }
  std::filesystem::remove_all(dir);
}

// Handlers that may block run on the handler pool, inline ones on the I/O threads: with the
// only pool thread blocked and a single I/O thread, inline routes are still answered at once,
// on new and on kept-alive connections, small replies and files alike.
TEST(ServerTest, BlockedPoolDoesNotDelayInlineHandlers) {
  auto dir = TempDir();
  const std::string file = (dir / "f.bin").string();
  const std::string data = WritePatternFile(file, 2 * 1024 * 1024 + 7);
  ServerOptions o = TestOptions();
  o.threads = 1;
  o.io_threads = 1;
  o.runs_inline = [](const Request& r) { return r.path.starts_with("/inline"); };
  std::promise<void> entered;
  std::latch release(1);
  HandlerFunc h = [&](Response& w, Request& r) {
    if (r.path == "/block") {
      entered.set_value();
      release.wait();
    }
    // SendFile returns void, so returning its call ends the handler without also writing the path.
    if (r.path == "/inline/file") return w.SendFile(file);
    w.Write(r.path);
  };
  Running srv(o, h);
  Releaser releaser{release};

  // Served before the pool is blocked, so the kept-alive cases below reuse an existing idle
  // connection.
  Client kept(srv.port());
  kept.Send(Get("/inline/first"));
  EXPECT_EQ(kept.Read().body, "/inline/first");
  Client blocked(srv.port());
  blocked.Send(Get("/block"));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(kClientTimeoutSec)), std::future_status::ready);
  // Holds a pool-bound request waiting behind the blocked one; it must be answered only after the
  // release.
  Client queued(srv.port());
  queued.Send(Get("/pool"));  // waits for the pool's only thread

  struct Case {
    std::string path, body;
    bool kept_alive;
  } cases[] = {
      {"/inline/a", "/inline/a", false},
      {"/inline/file", data, false},
      {"/inline/b", "/inline/b", true},
      {"/inline/file", data, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path + (k.kept_alive ? " (kept alive)" : " (new)"));
    std::optional<Client> fresh;
    if (!k.kept_alive) fresh.emplace(srv.port());
    Client& c = k.kept_alive ? kept : *fresh;
    c.Send(Get(k.path));
    Reply r = c.Read();  // the client time-out fails this if it waits for the pool
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == k.body) << r.body.size() << " bytes";
  }
  releaser.Go();
  EXPECT_EQ(blocked.Read().body, "/block");
  EXPECT_EQ(queued.Read().body, "/pool");
  std::filesystem::remove_all(dir);
}

// Connections are dealt to the I/O loops in turn and stay on theirs; every loop serves, the pool
// runs below the I/O threads' priority, and Stop ends every loop with its connections.
TEST(ServerTest, ConnectionsSpreadOverTheLoops) {
  constexpr int kLoops = 3;
  constexpr int kClients = 2 * kLoops;
  ServerOptions o = TestOptions();
  o.io_threads = kLoops;
  o.runs_inline = [](const Request& r) { return r.path.starts_with("/inline"); };
  std::mutex mu;
  std::map<std::string, std::set<std::thread::id>> threads_of;  // client -> threads of its inline requests
  std::set<std::thread::id> pool_threads;
  std::set<int> inline_nice, pool_nice;
  HandlerFunc h = [&](Response& w, Request& r) {
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    std::lock_guard lock(mu);
    if (r.path.starts_with("/inline")) {
      // raw_query holds the client index, so the map has one entry per client.
      threads_of[r.raw_query].insert(std::this_thread::get_id());
      inline_nice.insert(nice);
    } else {
      pool_threads.insert(std::this_thread::get_id());
      pool_nice.insert(nice);
    }
    w.Write(r.path + "?" + r.raw_query);
  };
  Running srv(o, h);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(srv.port()));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kClients; ++i) {
      for (const std::string path : {"/inline", "/pool"}) {
        const std::string target = path + "?" + std::to_string(i);
        SCOPED_TRACE(target);
        clients[i]->Send(Get(target));
        Reply r = clients[i]->Read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, target);
      }
    }
  }
  {
    std::lock_guard lock(mu);
    std::set<std::thread::id> loops;
    ASSERT_EQ(threads_of.size(), static_cast<size_t>(kClients));
    for (const auto& [client, ids] : threads_of) {
      EXPECT_EQ(ids.size(), 1u) << "client " << client << " moved between loops";
      loops.insert(ids.begin(), ids.end());
    }
    // Six clients over three loops must touch all three loops.
    EXPECT_EQ(loops.size(), static_cast<size_t>(kLoops));
    for (const auto& id : loops) EXPECT_EQ(pool_threads.count(id), 0u);
    ASSERT_EQ(inline_nice.size(), 1u);
    ASSERT_EQ(pool_nice.size(), 1u);
    // The pool runs 5 nice steps below the loops, capped at 19, the largest nice value. For
    // example, loops at 0 give the pool 5, and loops at 17 give it 19.
    EXPECT_EQ(*pool_nice.begin(), std::min(*inline_nice.begin() + 5, 19));
  }
  // Stop is called while connections are still open. Serve must return and every client must then
  // see a close.
  srv.server().Stop();
  EXPECT_TRUE(srv.Ended());
  for (auto& c : clients) EXPECT_EQ(c->WaitClosed(), 0);
}

TEST(ServerTest, StopEndsServeAndClosesConnections) {
  Running srv(TestOptions(), Echo);
  Client idle(srv.port());
  idle.Send(Get("/"));
  EXPECT_EQ(idle.Read().status, 200);
  srv.server().Stop();
  EXPECT_TRUE(srv.Ended());
  EXPECT_EQ(idle.WaitClosed(), 0);
  // Connecting must fail because the listening socket is closed too.
  EXPECT_THROW(Client{srv.port()}, std::runtime_error);  // the listener is closed too
}

// self is set right after Running is built and before any request is sent, so the handler never
// dereferences null. Stop called from inside a handler must still let Serve return; the destructor
// then calls Stop again.
TEST(ServerTest, StopFromAHandler) {
  Server* self = nullptr;
  Running srv(TestOptions(), [&](Response& w, Request&) {
    self->Stop();
    w.Write("bye");
  });
  self = &srv.server();
  Client c(srv.port());
  c.Send(Get("/"));
  EXPECT_TRUE(srv.Ended());
}

// Serve must return promptly when Stop was called before it started.
TEST(ServerTest, StopBeforeServe) {
  Server server(TestOptions(), Echo);
  server.Listen();
  server.Stop();
  auto done = std::async(std::launch::async, [&] { server.Serve(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(kClientTimeoutSec)), std::future_status::ready);
  done.get();
}

TEST(ServerTest, ListenFailureNamesTheAddress) {
  Server first(TestOptions(), Echo);
  first.Listen();
  ServerOptions o = TestOptions();
  o.port = first.Port();
  Server second(o, Echo);
  try {
    second.Listen();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // The message names the network, address and failing call, followed by the system error text.
    EXPECT_EQ(std::string(e.what()),
              "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: address already in use");
  }
}

// With an empty address, both IPv4 and IPv6 loopback clients reach the server, and each sees its
// own address as remote_addr. IPv6 cases are skipped where the host lacks it.
TEST(ServerTest, EmptyAddressListensOnEveryInterface) {
  ServerOptions o = TestOptions();
  o.address = "";
  Running srv(o, [](Response& w, Request& r) { w.Write(r.remote_addr); });
  {
    Client c(srv.port());
    c.Send(Get("/"));
    EXPECT_EQ(c.Read().body, c.LocalAddr());  // an IPv4 peer shows as such
  }
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 on this host";
  ::close(probe);
  std::unique_ptr<Client> c6;
  try {
    c6 = std::make_unique<Client>(srv.port(), /*ipv6=*/true);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  c6->Send(Get("/"));
  EXPECT_EQ(c6->Read().body, c6->LocalAddr());
}

// "/web" redirects to the registered "/web/" with a 301 that keeps the query. The handler sees the
// decoded path, and unknown paths get the mux's 404 with nosniff.
TEST(ServerTest, MuxOverTheWire) {
  ServeMux mux;
  mux.Handle("/web/", [](Response& w, Request& r) { w.Write("web " + r.path); });
  Running srv(TestOptions(), mux.AsHandler());
  Client c(srv.port());
  c.Send(Get("/web?a=1"));
  Reply r = c.Read();
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Get("Location"), "/web/?a=1");
  c.Send(Get("/web/a%20b"));
  EXPECT_EQ(c.Read().body, "web /web/a b");
  c.Send(Get("/nothing"));
  Reply nf = c.Read();
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.Get("X-Content-Type-Options"), "nosniff");
}

// Leading whitespace is skipped before markup checks. Tags must end properly to count as HTML.
// Brands inside container formats decide the type, and only the first 512 bytes are examined, so a
// NUL at offset 512 still leaves the data text.
TEST(DetectContentTypeTest, Signatures) {
  struct Case {
    std::string name;
    std::string data;
    std::string type;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"json", "{\"code\": 0}\n", "text/plain; charset=utf-8"},
      {"doctype", "\n  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"mixed-case tag", "<HtMl><body>", "text/html; charset=utf-8"},
      {"tag without its end", "<html", "text/plain; charset=utf-8"},
      {"tag-like word", "<htmlx>", "text/plain; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"xml", " <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"gif", "GIF89a...", "image/gif"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"riff wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "isommp42"s, "video/mp4"},
      {"ftyp without an mp4 brand", "\x00\x00\x00\x18" "ftypqt  \x00\x00\x00\x00" "qt  qt  "s,
       "application/octet-stream"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"binary", "\x00\x01\x02"s, "application/octet-stream"},
      {"escape byte is text", "a\x1B[0m", "text/plain; charset=utf-8"},
      {"binary beyond 512 bytes", std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(DetectContentType(k.data), k.type);
  }
}

}  // namespace
}  // namespace http

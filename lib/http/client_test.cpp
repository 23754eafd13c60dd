#include "http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http {
namespace {

using std::chrono::milliseconds;

// Only the exact keys shown are redacted, matched regardless of case and after unescaping, so "tt"
// and "at" stay. A key with no "=" is kept as it is. A secret value with a bad escape is still
// replaced, while a bad escape under another key is left untouched. The fragment and path are
// never touched. Only the password in the user info becomes xxx. A bare path target is handled
// too, and an empty input stays empty.
TEST(RedactUrlTest, HidesSecrets) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"http://h/p?t=tok&page=1", "http://h/p?t=xxx&page=1"},
      {"http://h/p?a=1&pass=s3cret&pwd=x&b=2", "http://h/p?a=1&pass=xxx&pwd=xxx&b=2"},
      {"http://h/p?T=a;PWD=b;Pass=c", "http://h/p?T=xxx;PWD=xxx;Pass=xxx"},
      {"http://h/p?%74=a&pa%73s=b", "http://h/p?%74=xxx&pa%73s=xxx"},
      {"http://h/p?t=&t&tt=1&at=2", "http://h/p?t=xxx&t&tt=1&at=2"},
      {"http://h/p?t=a%zz&x=%zz", "http://h/p?t=xxx&x=%zz"},
      {"http://h/p?t=a#t=frag", "http://h/p?t=xxx#t=frag"},
      {"http://user:pw@h:80/p?q=1", "http://user:xxx@h:80/p?q=1"},
      {"http://user@h/p", "http://user@h/p"},
      {"http://h/a:b@c", "http://h/a:b@c"},
      {"/p?pwd=1", "/p?pwd=xxx"},
      {"/api/resource/a.zip?exp=1714609800&sig=00ff", "/api/resource/a.zip?exp=1714609800&sig=xxx"},
      {"http://h/p", "http://h/p"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Tags any failing expectation with the input URL, so the failing case can be found among the
    // table rows.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactUrl(c.in), c.want);
  }
}

// A tiny HTTP/1.1 server on loopback, one thread per connection, each connection closed
// after one response. Routes:
//   /echo      200, body "<method> <target>\n<content-type>\n<body>", header X-Multi twice
//   /redirect  302 to /echo?from=redirect
//   /loop      302 to itself
//   /big       200 with a 4096-byte body
//   /hang      reads the request and never answers (until the client goes away)
class TestServer {
 public:
  // Binds to port 0 so the kernel picks a free port, then reads the chosen port back with
  // getsockname. A failed bind or listen aborts the whole test binary, because no usable server
  // can exist.
  TestServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The acceptor is started last, because AcceptLoop reads listen_fd_ and the tests read port_
    // once the constructor returns.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // The order matters. stopping_ is set before the listening socket is shut down, so the failing
  // accept4 in AcceptLoop returns instead of retrying. The acceptor is joined before workers_ is
  // taken, so no worker can be added afterwards. Shutting down each open connection wakes workers
  // blocked in recv, such as a /hang worker whose client is still connected.
  ~TestServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();  // without mu_: workers take it on their way out
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Connections accepted so far.
  int Accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }

  // Requests seen, as "<method> <target>", in arrival order.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  // An accept error while the server is not stopping is retried. The counter, the socket and the
  // worker thread are all registered under mu_ in one step, so the destructor always sees a socket
  // together with its thread.
  void AcceptLoop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      ++accepted_;
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Reads until the blank line that ends the header. Any bytes received past it are the start of
  // the body. Content-Length is looked up in a lower-cased copy with a leading "\r\n", so the
  // request line cannot match. The offset 17 is the length of "\r\ncontent-length:", and stoul
  // skips the blank after the colon. If the peer closes before the header or the full body
  // arrives, the function returns false and no reply is sent.
  static bool ReadRequest(int fd, std::string* head, std::string* body) {
    std::string buf;
    char chunk[4096];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    *head = buf.substr(0, end);
    *body = buf.substr(end + 4);
    size_t length = 0;
    std::string lower = *head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const size_t p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
      length = std::stoul(lower.substr(p + 17));
    }
    // The loop stops once at least Content-Length bytes are buffered. Without the header, length
    // stays 0 and only the bytes already read count as the body.
    while (body->size() < length) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      body->append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  // The name must be given in lower case. The value is cut from the original head, so its case is
  // kept. The offset 3 + name.size() skips the "\r\n" and the colon. Only the first occurrence is
  // returned, and a missing header gives "". On the last header line, find returns npos, so substr
  // runs to the end of the head.
  static std::string HeaderValue(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t p = lower.find("\r\n" + name + ":");
    if (p == std::string::npos) return "";
    size_t start = p + 3 + name.size();
    while (start < head.size() && head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }

  // The request line is split at its first and last blank, so the target is whatever lies between
  // them. The request is recorded before any reply is written, so a test can count attempts even
  // when the reply fails or never comes, as with /hang.
  void Serve(int fd) {
    std::string head, body;
    if (ReadRequest(fd, &head, &body)) {
      const std::string line = head.substr(0, head.find("\r\n"));
      const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      const std::string method = line.substr(0, sp1);
      const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string path = target.substr(0, target.find('?'));
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(method + " " + target);
      }
      std::string reply;
      if (path == "/echo") {
        const std::string text = method + " " + target + "\n" + HeaderValue(head, "content-type") + "\n" +
                                 HeaderValue(head, "x-token") + "\n" + body;
        reply = "HTTP/1.1 200 OK\r\nX-Multi: 1\r\nX-Multi: 2\r\nContent-Length: " + std::to_string(text.size()) +
                "\r\nConnection: close\r\n\r\n" + text;
      } else if (path == "/redirect") {
        reply = "HTTP/1.1 302 Found\r\nLocation: /echo?from=redirect\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else if (path == "/loop") {
        reply = "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else if (path == "/big") {
        reply = "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\nConnection: close\r\n\r\n" + std::string(4096, 'b');
      } else if (path == "/hang") {
        // For /hang, the request is drained until the client gives up or the destructor shuts the
        // socket down. The reply stays empty, so the send loop below writes nothing.
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {
        }
      } else {
        reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
      }
      // Loops because send may write only part of the reply. MSG_NOSIGNAL turns a write to a
      // vanished client into an error instead of a SIGPIPE that would kill the test binary.
      size_t off = 0;
      while (off < reply.size()) {
        const ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    // The socket is removed from conns_ under mu_ before it is closed. Otherwise the destructor
    // could shut down a descriptor number that was already closed and reused.
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(conns_, fd);
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while the acceptor thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;              // guarded by mu_: open connection sockets
  std::vector<std::thread> workers_;    // guarded by mu_
  std::vector<std::string> seen_;       // guarded by mu_
  int accepted_ = 0;                    // guarded by mu_
};

// With a default OutboundRule, the partner client refuses loopback peers before it opens a socket.
// The direct URL, the redirecting URL and the localhost name are each refused for both Get and
// Post.
TEST(ClientTest, PartnerClientRefusesALoopbackPeerBeforeConnecting) {
  TestServer server;
  Client strict(Client::PartnerOptions(OutboundRule{}));
  for (const std::string& url : {server.Url("/echo"), server.Url("/redirect"),
                                 "http://localhost:" + server.Url("").substr(17)}) {
    SCOPED_TRACE(url);
    try {
      strict.Get(url, milliseconds(2000));
      ADD_FAILURE() << "no refusal";
    } catch (const AddressRefused& e) {
      EXPECT_NE(std::string(e.what()).find("loopback address"), std::string::npos) << e.what();
    }
    EXPECT_THROW(strict.Post(url, "application/json", "{}", milliseconds(2000)), AddressRefused);
  }
  EXPECT_EQ(server.Accepted(), 0);  // refused at socket-open time: not even a TCP connection
  EXPECT_TRUE(server.Seen().empty());

  // Allowed by the switch; and still a partner client: the redirect is the answer.
  Client open(Client::PartnerOptions(OutboundRule{true}));
  EXPECT_EQ(open.Get(server.Url("/echo"), milliseconds(2000)).status, 200);
  ClientResponse r = open.Get(server.Url("/redirect"), milliseconds(2000));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header.Get("Location"), "/echo?from=redirect");
  EXPECT_EQ(server.Seen(), (std::vector<std::string>{"GET /echo", "GET /redirect"}));
}

// The /echo body is four parts: request line, Content-Type, X-Token and body, each followed by a
// newline. "GET /echo?a=1\n\nabc\n" therefore shows no Content-Type, the token abc and an empty
// body. Both X-Multi values come back in order through a lower-case lookup.
TEST(ClientTest, GetReturnsStatusHeaderAndBody) {
  TestServer server;
  Client client;
  Headers extra;
  extra.Add("X-Token", "abc");
  const ClientResponse r = client.Get(server.Url("/echo?a=1"), milliseconds(5000), extra);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /echo?a=1\n\nabc\n");
  EXPECT_EQ(r.header.GetAll("x-multi"), (std::vector<std::string>{"1", "2"}));

  const ClientResponse missing = client.Get(server.Url("/nowhere"), milliseconds(5000));
  EXPECT_EQ(missing.status, 404);  // a status is an answer, not a failure
  EXPECT_EQ(missing.body, "not found");
}

TEST(ClientTest, PostSendsBodyAndContentType) {
  TestServer server;
  Client client;
  // The explicit length 11 keeps the embedded NUL and the 0xff byte, and also takes the literal's
  // closing NUL. 3 << 20 adds 3,145,728 bytes, so the body cannot arrive in a single read.
  const std::string body = std::string("k=v&bin=\0\xff", 11) + std::string(3 << 20, 'x');
  const ClientResponse r = client.Post(server.Url("/echo"), "application/x-www-form-urlencoded", body, milliseconds(5000));
  EXPECT_EQ(r.status, 200);
  // EXPECT_TRUE with == instead of EXPECT_EQ, so a failure does not print two 3 MiB strings.
  EXPECT_TRUE(r.body == "POST /echo\napplication/x-www-form-urlencoded\n\n" + body);

  // With an empty body the Content-Type is still sent, and the server reads no body at all.
  const ClientResponse empty = client.Post(server.Url("/echo"), "text/plain", "", milliseconds(5000));
  EXPECT_EQ(empty.body, "POST /echo\ntext/plain\n\n");
}

// The client follows redirects itself. The result holds only the final /echo response: status,
// body, both X-Multi values and no Location header.
TEST(ClientTest, FollowsRedirectsAsGo) {
  TestServer server;
  Client client;
  const ClientResponse r = client.Get(server.Url("/redirect"), milliseconds(5000));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /echo?from=redirect\n\n\n");
  EXPECT_EQ(r.header.GetAll("X-Multi").size(), 2u);  // the final response's header only
  EXPECT_FALSE(r.header.Has("Location"));

  // A 302 turns a POST into a GET without body.
  const ClientResponse post = client.Post(server.Url("/redirect"), "text/plain", "data", milliseconds(5000));
  // rfind(prefix, 0) == 0 is a starts-with check. The third echo line is empty because the POST
  // body was dropped.
  EXPECT_EQ(post.body.rfind("GET /echo?from=redirect\n", 0), 0u) << post.body;
  EXPECT_EQ(post.body.find("data"), std::string::npos) << post.body;

  // The redirect loop ends in an error whose text begins with the method and the original URL,
  // with its t value redacted.
  try {
    client.Get(server.Url("/loop?t=secret"), milliseconds(5000));
    ADD_FAILURE() << "no error";
  } catch (const ClientError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("Get \"" + server.Url("/loop?t=xxx") + "\": ", 0), 0u) << what;
  }
  // One request and ten redirects.
  size_t loops = 0;
  // Counts the first "GET /loop?t=secret" and the ten bare "GET /loop" requests from the Location
  // header.
  for (const auto& s : server.Seen()) loops += s.rfind("GET /loop", 0) == 0;
  EXPECT_EQ(loops, 11u);
}

// /hang never answers, so the 150 ms limit has to end the call. "imed out" matches either a
// capitalised or a lower-case "timed out". The password must not appear anywhere in the message.
TEST(ClientTest, TimeOutFailsTheCall) {
  TestServer server;
  Client client;
  try {
    client.Get(server.Url("/hang?pass=pw&x=1"), milliseconds(150));
    ADD_FAILURE() << "no error";
  } catch (const ClientError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("Get \"" + server.Url("/hang?pass=xxx&x=1") + "\": ", 0), 0u) << what;
    EXPECT_NE(what.find("imed out"), std::string::npos) << what;
    EXPECT_EQ(what.find("pw"), std::string::npos) << what;
  }
}

// The error text uses the Post method name and the redacted URL. The refusal counts as expected,
// so it carries no stack frames.
TEST(ClientTest, RefusedConnectionIsAClientError) {
  // A bound socket that does not listen: connecting to its port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/p?pwd=secret";
  Client client;
  try {
    client.Post(url, "text/plain", "x", milliseconds(5000));
    ADD_FAILURE() << "no error";
  } catch (const ClientError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("Post \"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/p?pwd=xxx\": ", 0), 0u)
        << what;
    EXPECT_EQ(what.find("secret"), std::string::npos) << what;
    // A peer out of reach is an expected failure: no call stack to log.
    EXPECT_TRUE(e.IsExpected());
    EXPECT_TRUE(e.Frames().empty());
  }
  ::close(fd);
}

// Schemes other than http fail before any connection is made. The limit check is exact: the
// 4096-byte /big body fails with a limit of 4095 and passes with a limit of 4096.
TEST(ClientTest, RejectsOtherSchemesAndOversizedReplies) {
  TestServer server;
  Client::Options options;
  options.max_body_bytes = 4095;
  Client client(options);
  for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(client.Get(url, milliseconds(5000)), ClientError);
  }
  try {
    client.Get(server.Url("/big"), milliseconds(5000));
    ADD_FAILURE() << "no error";
  } catch (const ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than 4095 bytes"), std::string::npos) << e.what();
  }
  options.max_body_bytes = 4096;
  EXPECT_EQ(Client(options).Get(server.Url("/big"), milliseconds(5000)).body.size(), 4096u);
}

// 8 threads each send 10 requests through one Client, 80 in all. Each query is unique, so a
// matching echo proves that no thread received another thread's response.
TEST(ClientTest, OneClientServesManyThreads) {
  TestServer server;
  Client client;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string q = "/echo?t" + std::to_string(t) + "=" + std::to_string(i);
        const ClientResponse r = client.Get(server.Url(q), milliseconds(5000));
        if (r.status == 200 && r.body == "GET " + q + "\n\n\n") ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace http

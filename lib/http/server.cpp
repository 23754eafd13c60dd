#include "http/server.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long a closing connection keeps reading (and dropping) what the client still sends after
// our last reply, so that the kernel does not answer it with a reset that could destroy the
// reply in flight.
constexpr std::chrono::milliseconds kLinger{1000};
constexpr size_t kIdleReadSize = 4096;
constexpr std::chrono::milliseconds kMinAcceptBackoff{5};
constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

// What every connection reads; fixed once the server is built.
struct Shared {
  ServerOptions options;
  HandlerFunc handler;

  void Report(const std::string& what) const noexcept {
    if (options.on_error) options.on_error(what);
  }
};

// The error text of a system failure in the usual lower-case form ("address already in use").
std::string ErrorText(const error_code& ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool IEquals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Whether the comma-separated header value lists token (case-insensitively).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (IEquals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// IMF-fixdate ("Mon, 02 Jan 2006 15:04:05 GMT"), independent of the locale.
std::string HttpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string HostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return HostPort(a.to_string(), ep.port());
}

bool IsTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == asio::error::would_block || ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

using StringResponse = bhttp::response<bhttp::string_body>;
using FileResponse = bhttp::response<bhttp::file_body>;
using EmptyResponse = bhttp::response<bhttp::empty_body>;

// One client connection. All of its work runs on its own strand (the socket's executor), one
// step after the other: wait for a request, read it, run the handler, write the reply, again.
// The connection ends when the last pending operation holding it completes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, const Shared& shared)
      : socket_(std::move(socket)), deadline_(socket_.get_executor()), shared_(shared) {}

  tcp::socket::executor_type Executor() { return socket_.get_executor(); }

  void Start() {
    error_code ec;
    tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (ec) return;  // already gone
    remote_ = EndpointText(peer);
    NextRequest();
  }

 private:
  const ServerOptions& Opt() const { return shared_.options; }

  // Closes the socket, and with it ends whatever is pending, unless the phase it was armed for
  // ends first. Each phase is bounded as a whole (not per read or write): the idle wait, the
  // request from its first byte, the reply, the linger before close.
  void Arm(std::chrono::milliseconds limit) {
    const uint64_t phase = ++phase_;
    deadline_.expires_after(limit);
    deadline_.async_wait([weak = weak_from_this(), phase](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->phase_ != phase) return;  // cancelled, gone, or phase over
      error_code ignored;
      self->socket_.close(ignored);
    });
  }

  void Disarm() {
    ++phase_;
    deadline_.cancel();
  }

  void NextRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(Opt().header_limit, UINT32_MAX)));
    parser_->body_limit(Opt().body_limit);
    head_ = false;
    if (buffer_.size() > 0) {  // a pipelined request has begun already
      ReadHeader();
      return;
    }
    // Idle until the first byte; the read time-out starts with it.
    Arm(Opt().idle_timeout);
    socket_.async_read_some(buffer_.prepare(kIdleReadSize),
                            [self = shared_from_this()](error_code ec, size_t n) { self->OnFirstBytes(ec, n); });
  }

  void OnFirstBytes(error_code ec, size_t n) {
    if (ec) return;  // peer closed, reset or idle too long: drop the connection
    buffer_.commit(n);
    ReadHeader();
  }

  void ReadHeader() {
    Arm(Opt().read_timeout);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (ec) return FailRead(ec);
    auto& req = parser_->get();
    head_ = req.method() == bhttp::verb::head;
    auto expect = req.find(bhttp::field::expect);
    if (expect != req.end()) {
      if (!HasToken(expect->value(), "100-continue")) {
        return SendConnectionError(bhttp::status::expectation_failed, "");
      }
      if (req.version() >= 11 && !parser_->is_done()) {
        auto res = std::make_shared<EmptyResponse>(bhttp::status::continue_, req.version());
        bhttp::async_write(socket_, *res, [self = shared_from_this(), res](error_code ec2, size_t) {
          if (ec2) return;
          self->ReadBody();
        });
        return;
      }
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return OnRequest();
    bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->FailRead(ec);
      self->OnRequest();
    });
  }

  // A request that could not be read: answer what deserves an answer, then close.
  void FailRead(error_code ec) {
    if (ec == bhttp::error::header_limit) return SendConnectionError(bhttp::status::request_header_fields_too_large);
    if (ec == bhttp::error::body_limit) return SendConnectionError(bhttp::status::payload_too_large);
    const bool parse_error = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
    if (parse_error && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return SendConnectionError(bhttp::status::bad_request);
    }
    // The peer closed, reset or was too slow: nobody to answer.
  }

  void OnRequest() {
    Disarm();
    auto msg = parser_->release();
    parser_.reset();
    const unsigned version = msg.version();
    const bool keep_alive = msg.keep_alive();

    Request r;
    r.method = std::string(msg.method_string());
    if (!r.SetTarget(std::string(msg.target()))) return SendConnectionError(bhttp::status::bad_request);
    for (const auto& f : msg) r.header.Add(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(msg.body());
    r.remote_addr = remote_;

    Response w;
    try {
      shared_.handler(w, r);
    } catch (const std::exception& e) {
      shared_.Report("http: panic serving " + remote_ + ": " + e.what());
      return SendInternalError(version, /*close=*/true);
    } catch (...) {
      shared_.Report("http: panic serving " + remote_ + ": unknown exception");
      return SendInternalError(version, /*close=*/true);
    }
    Respond(w, version, keep_alive);
  }

  // Copies the handler's header fields, then adds the ones the server owns.
  template <class Message>
  void FillHeader(Message& res, const Response& w, unsigned version, bool close) {
    for (const auto& [name, value] : w.Header().All()) {
      if (IEquals(name, "Content-Length") || IEquals(name, "Transfer-Encoding") || IEquals(name, "Connection")) {
        continue;
      }
      res.insert(name, value);
    }
    if (!w.Header().Has("Date")) res.set(bhttp::field::date, HttpDate(std::time(nullptr)));
    res.version(version);
    res.keep_alive(!close);
  }

  template <class Message>
  static void SetStatus(Message& res, int code) {
    res.result(static_cast<unsigned>(code));
    std::string_view text = StatusText(code);
    if (text.empty()) {
      res.reason("status code " + std::to_string(code));
    } else {
      res.reason(text);
    }
  }

  void Respond(const Response& w, unsigned version, bool keep_alive) {
    const int code = w.Status();
    if (code < 200 || code > 999) {
      shared_.Report("http: invalid response status " + std::to_string(code) + " from the handler");
      return SendInternalError(version, /*close=*/true);
    }
    const bool close = !keep_alive || HasToken(w.Header().Get("Connection"), "close");
    const bool body_allowed = code != 204 && code != 304;
    const bool sniff = body_allowed && !w.Header().Has("Content-Type");

    if (!w.FilePath().empty()) {
      FileResponse res;
      error_code ec;
      res.body().open(w.FilePath().c_str(), beast::file_mode::scan, ec);
      struct stat st {};
      if (!ec && ::fstat(res.body().file().native_handle(), &st) != 0) ec = error_code(errno, boost::system::system_category());
      if (!ec && !S_ISREG(st.st_mode)) ec = boost::system::errc::make_error_code(boost::system::errc::is_a_directory);
      if (ec) {
        shared_.Report("http: open " + w.FilePath() + ": " + ErrorText(ec));
        return SendInternalError(version, close);
      }
      const uint64_t size = res.body().size();
      std::string sniffed;
      if (sniff && size > 0) {
        std::array<char, 512> head{};
        ssize_t n = ::pread(res.body().file().native_handle(), head.data(), head.size(), 0);
        sniffed = DetectContentType(std::string_view(head.data(), n > 0 ? size_t(n) : 0));
      }
      if (head_ || !body_allowed) {
        auto hdr = std::make_shared<EmptyResponse>();
        SetStatus(*hdr, code);
        FillHeader(*hdr, w, version, close);
        if (!sniffed.empty()) hdr->set(bhttp::field::content_type, sniffed);
        if (body_allowed) hdr->content_length(size);
        return Send(std::move(hdr), close);
      }
      auto full = std::make_shared<FileResponse>(std::move(res));
      SetStatus(*full, code);
      FillHeader(*full, w, version, close);
      if (!sniffed.empty()) full->set(bhttp::field::content_type, sniffed);
      full->content_length(size);
      return Send(std::move(full), close);
    }

    const std::string& body = w.Body();
    if (head_ || !body_allowed) {
      auto hdr = std::make_shared<EmptyResponse>();
      SetStatus(*hdr, code);
      FillHeader(*hdr, w, version, close);
      if (sniff && !body.empty()) hdr->set(bhttp::field::content_type, DetectContentType(body));
      if (body_allowed) {
        // A HEAD handler may announce the length of the body it did not produce.
        std::string announced = w.Header().Get("Content-Length");
        if (body.empty() && !announced.empty()) {
          hdr->set(bhttp::field::content_length, announced);
        } else {
          hdr->content_length(body.size());
        }
      }
      return Send(std::move(hdr), close);
    }
    auto res = std::make_shared<StringResponse>();
    SetStatus(*res, code);
    FillHeader(*res, w, version, close);
    if (sniff && !body.empty()) res->set(bhttp::field::content_type, DetectContentType(body));
    res->body() = body;
    res->content_length(body.size());
    Send(std::move(res), close);
  }

  // 500 for a request that was read whole; the connection stays when close is false.
  void SendInternalError(unsigned version, bool close) {
    Response w;
    Error(w, "Internal Server Error", 500);
    if (head_) {
      auto hdr = std::make_shared<EmptyResponse>();
      SetStatus(*hdr, 500);
      FillHeader(*hdr, w, version, close);
      hdr->content_length(w.Body().size());
      return Send(std::move(hdr), close);
    }
    auto res = std::make_shared<StringResponse>();
    SetStatus(*res, 500);
    FillHeader(*res, w, version, close);
    res->body() = w.Body();
    res->content_length(w.Body().size());
    Send(std::move(res), close);
  }

  // A reply to a request that could not be read or taken: "<code> <reason>" and close.
  void SendConnectionError(bhttp::status status, std::optional<std::string> body = std::nullopt) {
    const int code = static_cast<int>(status);
    auto res = std::make_shared<StringResponse>();
    SetStatus(*res, code);
    res->version(11);
    res->body() = body ? *body : std::to_string(code) + " " + std::string(StatusText(code));
    if (!res->body().empty()) res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->set(bhttp::field::date, HttpDate(std::time(nullptr)));
    res->content_length(res->body().size());
    res->keep_alive(false);
    parser_.reset();
    Send(std::move(res), /*close=*/true);
  }

  template <class Body>
  void Send(std::shared_ptr<bhttp::response<Body>> res, bool close) {
    Arm(Opt().write_timeout);
    auto& msg = *res;
    bhttp::async_write(socket_, msg, [self = shared_from_this(), res = std::move(res), close](error_code ec, size_t) {
      if (ec) return;  // peer gone or too slow: drop the connection
      if (close) return self->Linger();
      self->NextRequest();
    });
  }

  // Ends the connection gently: no more sending, then drop what the peer still sends until it
  // closes or kLinger passes. The socket closes when the last reference goes.
  void Linger() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    Arm(std::min<std::chrono::milliseconds>(kLinger, Opt().read_timeout));
    Drain();
  }

  void Drain() {
    socket_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return;
      self->Drain();
    });
  }

  tcp::socket socket_;
  asio::steady_timer deadline_;
  uint64_t phase_ = 0;  // advanced by Arm and Disarm; a deadline only acts in its own phase
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  const Shared& shared_;
  std::string remote_;
  bool head_ = false;  // the request being served is a HEAD request
  std::array<char, 4096> drain_{};
};

}  // namespace

struct Server::Impl {
  Shared shared;

  // Guards ioc against Stop() racing with its destruction at the end of Serve, and the flags.
  std::mutex mu;
  std::unique_ptr<asio::io_context> ioc;  // guarded by mu once Serve may have ended
  bool served = false;                    // guarded by mu
  std::optional<std::string> failure;     // the listener's failure; guarded by mu

  // Used only by Listen, Serve and the accept chain (which runs one step at a time).
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> backoff_timer;
  std::chrono::milliseconds backoff{0};
  std::string listen_name;  // "host:port" as shown in error texts
  uint16_t port = 0;

  void Listen();
  void Accept();
  void OnAccept(error_code ec, tcp::socket socket);
  void Fail(std::string what);
  void Run();
};

void Server::Impl::Listen() {
  if (acceptor) throw std::logic_error("http: Listen called twice");
  const ServerOptions& o = shared.options;
  listen_name = o.address.empty() ? ":" + std::to_string(o.port) : HostPort(o.address, o.port);
  auto fail = [&](const std::string& op, const error_code& ec) {
    acceptor.reset();
    throw std::runtime_error("listen tcp " + listen_name + ": " + op + ": " + ErrorText(ec));
  };

  tcp::endpoint ep;
  error_code ec;
  bool dual_stack = false;
  if (o.address.empty()) {
    ep = tcp::endpoint(tcp::v6(), o.port);
    dual_stack = true;
  } else {
    asio::ip::address addr = asio::ip::make_address(o.address, ec);
    if (!ec) {
      ep = tcp::endpoint(addr, o.port);
    } else {
      tcp::resolver resolver(*ioc);
      auto results = resolver.resolve(o.address, std::to_string(o.port), tcp::resolver::passive, ec);
      if (ec || results.empty()) {
        throw std::runtime_error("listen tcp " + listen_name + ": lookup " + o.address + ": " +
                                 (ec ? ErrorText(ec) : std::string("no such host")));
      }
      ep = results.begin()->endpoint();
    }
  }

  acceptor.emplace(*ioc);
  acceptor->open(ep.protocol(), ec);
  if (ec && dual_stack) {  // no IPv6 on this host: all IPv4 interfaces then
    ep = tcp::endpoint(tcp::v4(), o.port);
    dual_stack = false;
    ec.clear();
    acceptor->open(ep.protocol(), ec);
  }
  if (ec) fail("socket", ec);
  if (dual_stack) {
    acceptor->set_option(asio::ip::v6_only(false), ec);
    if (ec) fail("setsockopt", ec);
  }
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) fail("setsockopt", ec);
  acceptor->bind(ep, ec);
  if (ec) fail("bind", ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail("listen", ec);
  port = acceptor->local_endpoint().port();
  if (o.address.empty()) listen_name = ":" + std::to_string(port);
  backoff_timer.emplace(*ioc);
}

void Server::Impl::Accept() {
  acceptor->async_accept(asio::make_strand(*ioc),
                         [this](error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::Impl::OnAccept(error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (ec && IsTemporaryAcceptError(ec)) {
    // Out of descriptors or similar: wait for connections to end, as anything else would spin.
    backoff = std::clamp(backoff * 2, kMinAcceptBackoff, kMaxAcceptBackoff);
    shared.Report("http: Accept error: " + ErrorText(ec) + "; retrying in " + std::to_string(backoff.count()) + "ms");
    backoff_timer->expires_after(backoff);
    backoff_timer->async_wait([this](error_code wait_ec) {
      if (!wait_ec) Accept();
    });
    return;
  }
  if (ec) return Fail("accept tcp " + listen_name + ": accept4: " + ErrorText(ec));
  backoff = std::chrono::milliseconds{0};
  error_code opt_ec;
  socket.set_option(tcp::no_delay(true), opt_ec);
  socket.set_option(asio::socket_base::keep_alive(true), opt_ec);
  auto session = std::make_shared<Session>(std::move(socket), shared);
  // The connection's work runs on its own strand, never on the accept chain.
  asio::dispatch(session->Executor(), [session] { session->Start(); });
  Accept();
}

void Server::Impl::Fail(std::string what) {
  std::lock_guard lock(mu);
  if (!failure) failure = std::move(what);
  ioc->stop();
}

void Server::Impl::Run() {
  for (;;) {
    try {
      ioc->run();
      return;
    } catch (const std::exception& e) {
      // Only a connection's own step can throw here (allocation failures and the like); its
      // connection is dropped with the step, the others go on.
      shared.Report(std::string("http: ") + e.what());
    } catch (...) {
      shared.Report("http: unknown exception");
    }
  }
}

Server::Server(ServerOptions options, HandlerFunc handler) : impl_(std::make_unique<Impl>()) {
  if (!handler) throw std::invalid_argument("http: nil handler");
  impl_->shared.options = std::move(options);
  impl_->shared.handler = std::move(handler);
  impl_->ioc = std::make_unique<asio::io_context>(std::max(1, impl_->shared.options.threads));
}

Server::~Server() {
  impl_->acceptor.reset();
  impl_->backoff_timer.reset();
  impl_->ioc.reset();
}

void Server::Listen() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->ioc) throw std::logic_error("http: server already served");
  impl_->Listen();
}

uint16_t Server::Port() const { return impl_->port; }

void Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->served || !impl_->ioc) throw std::logic_error("http: Serve called twice");
    impl_->served = true;
    if (!impl_->acceptor) impl_->Listen();
  }
  impl_->Accept();
  const int n = std::max(1, impl_->shared.options.threads);
  std::vector<std::thread> pool;
  pool.reserve(n - 1);
  try {
    for (int i = 1; i < n; ++i) pool.emplace_back([this] { impl_->Run(); });
  } catch (...) {  // out of threads: take down the ones started, then report
    impl_->ioc->stop();
    for (auto& t : pool) t.join();
    throw;
  }
  impl_->Run();
  for (auto& t : pool) t.join();

  std::optional<std::string> failure;
  {
    std::lock_guard lock(impl_->mu);
    // Every thread has left the loop: closing the listener and dropping the loop with its
    // pending work closes every connection.
    impl_->acceptor.reset();
    impl_->backoff_timer.reset();
    impl_->ioc.reset();
    failure = impl_->failure;
  }
  if (failure) throw std::runtime_error(*failure);
}

void Server::Stop() {
  std::lock_guard lock(impl_->mu);
  if (impl_->ioc) impl_->ioc->stop();
}

}  // namespace http

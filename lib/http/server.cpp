#include "http/server.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "sys/file.h"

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

// How much nicer than the I/O threads the handler pool's threads run. A pool busy with database
// replies then takes the cores only when the I/O threads leave them, so the inline routes and
// the writing of replies keep their pace beside a slow database (the database's own threads
// compete as before).
constexpr int kPoolNiceness = 5;

// Lowers the calling pool thread's priority, once per thread. On Linux the priority of
// PRIO_PROCESS with a thread id is that thread's alone. Failure leaves it as it was.
void LowerPoolThreadPriority() noexcept {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (now == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, tid, std::min(now + kPoolNiceness, 19));
}

// What every connection reads; fixed once the server is built.
struct Shared {
  ServerOptions options;
  HandlerFunc handler;
  asio::thread_pool* pool = nullptr;  // the handler pool; set before the first connection

  // Whether the request's handler cannot block, so that it may run on the I/O thread.
  bool RunsInline(const Request& r) const noexcept {
    if (!options.runs_inline) return false;
    try {
      return options.runs_inline(r);
    } catch (...) {
      return false;  // when in doubt, the pool: it only costs a hand-off
    }
  }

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
using EmptyResponse = bhttp::response<bhttp::empty_body>;

// Date header values, formatted at most once a second per thread.
const std::string& CurrentHttpDate() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    cached = HttpDate(now);
    cached_at = now;
  }
  return cached;
}

// Appends "name: value\r\n"; CR and LF inside either become spaces, so that a handler's
// text can never start a header field or a body of its own.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  const size_t from = out.size();
  out.append(name);
  out.append(": ");
  out.append(value);
  for (size_t i = from; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out.append("\r\n");
}

// The status line: "HTTP/1.1 404 Not Found\r\n", or "status code 599" as the reason of a code
// that has none.
void AppendStatusLine(std::string& out, unsigned version, int code) {
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(code));
  out.push_back(' ');
  std::string_view text = StatusText(code);
  if (text.empty()) {
    out.append("status code " + std::to_string(code));
  } else {
    out.append(text);
  }
  out.append("\r\n");
}

// A reply header in the order clients have always seen it: the status line, the handler's
// fields as written (minus the framing ones the server owns), Date unless the handler set one,
// the Connection field the version needs, the sniffed Content-Type, Content-Length.
struct HeadBuilder {
  std::string text;

  HeadBuilder(const Response& w, int code, unsigned version, bool close) {
    text.reserve(256);
    AppendStatusLine(text, version, code);
    for (const auto& [name, value] : w.Header().All()) {
      if (IEquals(name, "Content-Length") || IEquals(name, "Transfer-Encoding") || IEquals(name, "Connection")) {
        continue;
      }
      AppendField(text, name, value);
    }
    if (!w.Header().Has("Date")) AppendField(text, "Date", CurrentHttpDate());
    if (version == 10 && !close) AppendField(text, "Connection", "keep-alive");
    if (version != 10 && close) AppendField(text, "Connection", "close");
  }
  void Add(std::string_view name, std::string_view value) { AppendField(text, name, value); }
  std::string Finish() {
    text.append("\r\n");
    return std::move(text);
  }
};

// One client connection. All of its network work runs on the event loop it was given at accept
// (the socket's executor), which one thread runs, so one step after the other and without locks: wait for a request, read it, have it handled, write the
// reply, again. A handler that may block runs on the handler pool meanwhile, with nothing of
// the connection pending. The connection ends when the last operation holding it completes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, const Shared& shared)
      : socket_(std::move(socket)), deadline_(socket_.get_executor()), shared_(shared) {}

  tcp::socket::executor_type Executor() { return socket_.get_executor(); }

  void Start() {
    error_code ec;
    tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (ec) return;  // already gone
    socket_.native_non_blocking(true, ec);  // the file body is sent with sendfile(2) on it
    if (ec) return;
    remote_ = EndpointText(peer);
    NextRequest();
  }

 private:
  using Clock = std::chrono::steady_clock;

  const ServerOptions& Opt() const { return shared_.options; }

  // Closes the socket, and with it ends whatever is pending, unless the phase it was armed for
  // ends first. The idle wait, the request from its first byte and the linger before close are
  // each bounded as a whole. With stall set (while a reply is written), the bound is on a period
  // without progress instead: progress is a byte the socket took from us (Progress()) or a byte
  // the peer acknowledged (the socket's send queue shrank), checked every quarter period. The
  // second matters because the kernel takes bytes in bursts of half its send buffer, megabytes
  // apart: a peer that reads steadily may go a long time without the socket taking one.
  void Arm(std::chrono::milliseconds limit, bool stall = false) {
    const uint64_t phase = ++phase_;
    limit_ = limit;
    stall_ = stall;
    progress_at_ = Clock::now();
    queued_ = -1;
    deadline_.expires_at(stall ? progress_at_ + std::max<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(1))
                               : progress_at_ + limit);
    Wait(phase);
  }

  void Wait(uint64_t phase) {
    deadline_.async_wait([weak = weak_from_this(), phase](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->phase_ != phase) return;  // cancelled, gone, or phase over
      if (self->stall_ && !self->Stalled()) return self->Wait(phase);
      error_code ignored;
      self->socket_.close(ignored);
    });
  }

  // For a stall phase: whether the period has passed without progress; if not, sets the timer
  // for the next check.
  bool Stalled() {
    const Clock::time_point now = Clock::now();
    int queued = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) == 0) {
      if (queued_ >= 0 && queued < queued_) progress_at_ = now;  // the peer acknowledged bytes
      queued_ = queued;
    }
    if (now - progress_at_ >= limit_) return true;
    const auto step = std::max<std::chrono::milliseconds>(limit_ / 4, std::chrono::milliseconds(1));
    deadline_.expires_at(std::min<Clock::time_point>(progress_at_ + limit_, now + step));
    return false;
  }

  void Progress() { progress_at_ = Clock::now(); }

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

    if (shared_.RunsInline(r)) {
      Response w;
      const bool ok = RunHandler(w, r);
      return Finish(w, ok, version, keep_alive);
    }
    // The handler may block: it runs on the pool, and its reply comes back to this loop.
    asio::post(*shared_.pool, [self = shared_from_this(), r = std::move(r), version, keep_alive]() mutable {
      LowerPoolThreadPriority();
      auto w = std::make_unique<Response>();
      const bool ok = self->RunHandler(*w, r);
      asio::post(self->socket_.get_executor(), [self, w = std::move(w), ok, version, keep_alive] {
        self->Finish(*w, ok, version, keep_alive);
      });
    });
  }

  // Runs the handler; false when it threw (reported). Runs on an I/O thread or on the pool:
  // reads only what does not change while the connection waits for it.
  bool RunHandler(Response& w, Request& r) const {
    try {
      shared_.handler(w, r);
      return true;
    } catch (const std::exception& e) {
      shared_.Report("http: panic serving " + remote_ + ": " + e.what());
    } catch (...) {
      shared_.Report("http: panic serving " + remote_ + ": unknown exception");
    }
    return false;
  }

  void Finish(Response& w, bool ok, unsigned version, bool keep_alive) {
    if (!ok) return SendInternalError(version, /*close=*/true);
    Respond(w, version, keep_alive);
  }

  void Respond(Response& w, unsigned version, bool keep_alive) {
    const int code = w.Status();
    if (code < 200 || code > 999) {
      shared_.Report("http: invalid response status " + std::to_string(code) + " from the handler");
      return SendInternalError(version, /*close=*/true);
    }
    const bool close = !keep_alive || HasToken(w.Header().Get("Connection"), "close");
    const bool body_allowed = code != 204 && code != 304;
    const bool sniff = body_allowed && !w.Header().Has("Content-Type");

    if (!w.FilePath().empty()) {
      const int fd = ::open(w.FilePath().c_str(), O_RDONLY | O_CLOEXEC);
      error_code ec;
      struct stat st {};
      if (fd < 0) {
        ec = error_code(errno, boost::system::system_category());
      } else if (::fstat(fd, &st) != 0) {
        ec = error_code(errno, boost::system::system_category());
      } else if (!S_ISREG(st.st_mode)) {
        ec = boost::system::errc::make_error_code(boost::system::errc::is_a_directory);
      }
      auto file = std::make_unique<sys::UniqueFd>(fd);
      if (ec) {
        shared_.Report("http: open " + w.FilePath() + ": " + ErrorText(ec));
        return SendInternalError(version, close);
      }
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      HeadBuilder head(w, code, version, close);
      if (sniff && size > 0) {
        std::array<char, 512> peek{};
        ssize_t n = ::pread(fd, peek.data(), peek.size(), 0);
        head.Add("Content-Type", DetectContentType(std::string_view(peek.data(), n > 0 ? size_t(n) : 0)));
      }
      if (body_allowed) head.Add("Content-Length", std::to_string(size));
      if (head_ || !body_allowed) return Send(head.Finish(), {}, close);
      return Send(head.Finish(), {}, close, std::move(file), size);
    }

    std::string body = w.Body();
    HeadBuilder head(w, code, version, close);
    if (sniff && !body.empty()) head.Add("Content-Type", DetectContentType(body));
    if (head_ || !body_allowed) {
      if (body_allowed) {
        // A HEAD handler may announce the length of the body it did not produce.
        std::string announced = w.Header().Get("Content-Length");
        head.Add("Content-Length", body.empty() && !announced.empty() ? announced : std::to_string(body.size()));
      }
      return Send(head.Finish(), {}, close);
    }
    head.Add("Content-Length", std::to_string(body.size()));
    Send(head.Finish(), std::move(body), close);
  }

  // 500 for a request that was read whole; the connection stays when close is false.
  void SendInternalError(unsigned version, bool close) {
    Response w;
    Error(w, "Internal Server Error", 500);
    std::string body = w.Body();
    HeadBuilder head(w, 500, version, close);
    head.Add("Content-Length", std::to_string(body.size()));
    Send(head.Finish(), head_ ? std::string() : std::move(body), close);
  }

  // A reply to a request that could not be read or taken: "<code> <reason>" and close.
  void SendConnectionError(bhttp::status status, std::optional<std::string> body = std::nullopt) {
    const int code = static_cast<int>(status);
    std::string text = body ? *body : std::to_string(code) + " " + std::string(StatusText(code));
    std::string head;
    AppendStatusLine(head, 11, code);
    if (!text.empty()) AppendField(head, "Content-Type", "text/plain; charset=utf-8");
    AppendField(head, "Date", CurrentHttpDate());
    AppendField(head, "Content-Length", std::to_string(text.size()));
    AppendField(head, "Connection", "close");
    head.append("\r\n");
    parser_.reset();
    Send(std::move(head), std::move(text), /*close=*/true);
  }

  // Writes head, then body, then file_size bytes of file; then reads the next request, or
  // lingers and closes. The write time-out bounds each period in which the peer accepts no byte,
  // not the whole reply: a slow reader that keeps reading gets all of a large file.
  void Send(std::string head, std::string body, bool close, std::unique_ptr<sys::UniqueFd> file = nullptr,
            uint64_t file_size = 0) {
    out_head_ = std::move(head);
    out_body_ = std::move(body);
    out_done_ = 0;
    out_file_ = std::move(file);
    out_offset_ = 0;
    out_left_ = out_file_ ? file_size : 0;
    close_ = close;
    Arm(Opt().write_timeout, /*stall=*/true);
    WriteBuffers();
  }

  void WriteBuffers() {
    const size_t head = out_head_.size();
    if (out_done_ >= head + out_body_.size()) return WriteFile();
    std::array<asio::const_buffer, 2> bufs{};  // an unused one stays empty
    size_t n = 0;
    if (out_done_ < head) bufs[n++] = asio::buffer(out_head_.data() + out_done_, head - out_done_);
    const size_t body_from = out_done_ > head ? out_done_ - head : 0;
    if (body_from < out_body_.size()) {
      bufs[n++] = asio::buffer(out_body_.data() + body_from, out_body_.size() - body_from);
    }
    socket_.async_write_some(bufs, [self = shared_from_this()](error_code ec, size_t written) {
      if (ec) return;  // peer gone or too slow: drop the connection
      self->out_done_ += written;
      self->Progress();
      self->WriteBuffers();
    });
  }

  // The file part, with sendfile(2): no copy through user space. Sends at most kFileTurn bytes
  // per turn, then lets the other connections of this thread have theirs.
  void WriteFile() {
    static constexpr size_t kFileTurn = 4 * 1024 * 1024;
    size_t turn = 0;
    while (out_left_ > 0) {
      if (turn >= kFileTurn) {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->WriteFile(); });
        return;
      }
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(out_left_, kFileTurn - turn));
      const ssize_t n = ::sendfile(socket_.native_handle(), out_file_->get(), &out_offset_, chunk);
      if (n > 0) {
        out_left_ -= static_cast<uint64_t>(n);
        turn += static_cast<size_t>(n);
        Progress();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
          if (ec) return;
          self->WriteFile();
        });
        return;
      }
      // The file shrank under us (n == 0) or the peer is gone: the reply cannot be completed.
      if (n == 0) shared_.Report("http: file shrank while being sent to " + remote_);
      error_code ignored;
      socket_.close(ignored);
      return;
    }
    WriteDone();
  }

  void WriteDone() {
    out_head_.clear();
    out_body_.clear();
    out_file_.reset();
    if (close_) return Linger();
    NextRequest();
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
  std::chrono::milliseconds limit_{0};
  bool stall_ = false;             // the armed limit bounds a period without progress
  Clock::time_point progress_at_;  // start of the current period (stall phases)
  int queued_ = -1;                // bytes in the send queue at the last check; -1: none yet
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  const Shared& shared_;
  std::string remote_;  // set by Start, then read-only (handlers on the pool read it)
  bool head_ = false;   // the request being served is a HEAD request

  // The reply being written.
  std::string out_head_;
  std::string out_body_;
  size_t out_done_ = 0;  // bytes of out_head_ and out_body_ written
  std::unique_ptr<sys::UniqueFd> out_file_;
  off_t out_offset_ = 0;
  uint64_t out_left_ = 0;  // bytes of the file still to send
  bool close_ = false;     // close once the reply is out

  std::array<char, 4096> drain_{};
};

}  // namespace

struct Server::Impl {
  Shared shared;

  // Guards the loops against Stop() racing with their destruction at the end of Serve, and the
  // flags.
  std::mutex mu;
  // The I/O event loops, one per I/O thread, each run by its own thread only: ioc holds the
  // listener and is run by the thread that calls Serve; others take their share of the
  // connections. Guarded by mu once Serve may have ended.
  std::unique_ptr<asio::io_context> ioc;
  std::vector<std::unique_ptr<asio::io_context>> others;
  bool served = false;                    // guarded by mu
  std::optional<std::string> failure;     // the listener's failure; guarded by mu

  // Used only by Listen, Serve and the accept chain (which runs one step at a time).
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> backoff_timer;
  std::chrono::milliseconds backoff{0};
  std::string listen_name;  // "host:port" as shown in error texts
  uint16_t port = 0;
  size_t next_loop = 0;  // the loop of the next accepted connection, in turn

  void Listen();
  void Accept();
  void OnAccept(error_code ec, tcp::socket socket);
  void Fail(std::string what);
  void StopLoops();  // with mu held
  static void Run(asio::io_context& loop, const Shared& shared);

  int IoThreads() const {
    if (shared.options.io_threads > 0) return shared.options.io_threads;
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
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
  asio::io_context& loop = next_loop == 0 ? *ioc : *others[next_loop - 1];
  next_loop = (next_loop + 1) % (others.size() + 1);
  acceptor->async_accept(loop.get_executor(),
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
  // The connection's work runs on its own loop, never on the accept chain.
  asio::dispatch(session->Executor(), [session] { session->Start(); });
  Accept();
}

void Server::Impl::Fail(std::string what) {
  std::lock_guard lock(mu);
  if (!failure) failure = std::move(what);
  StopLoops();
}

void Server::Impl::StopLoops() {
  if (ioc) ioc->stop();
  for (auto& loop : others) loop->stop();
}

void Server::Impl::Run(asio::io_context& loop, const Shared& shared) {
  for (;;) {
    try {
      loop.run();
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
  // One thread per loop: the hint lets each loop skip the locking a shared loop needs (handing
  // work over from the pool stays safe).
  impl_->ioc = std::make_unique<asio::io_context>(1);
  for (int i = 1; i < impl_->IoThreads(); ++i) impl_->others.push_back(std::make_unique<asio::io_context>(1));
}

Server::~Server() {
  impl_->acceptor.reset();
  impl_->backoff_timer.reset();
  impl_->ioc.reset();
  impl_->others.clear();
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
  // The handler pool first: the first connection may need it.
  std::optional<asio::thread_pool> pool;
  try {
    pool.emplace(static_cast<size_t>(std::max(1, impl_->shared.options.threads)));
  } catch (...) {
    std::lock_guard lock(impl_->mu);
    impl_->StopLoops();
    throw;
  }
  impl_->shared.pool = &*pool;
  // Ends the handler pool: handlers in progress return, queued ones never start (their
  // connections close with the loop).
  auto end_pool = [&] {
    pool->stop();
    pool->join();
    pool.reset();
    impl_->shared.pool = nullptr;
  };

  impl_->Accept();
  // The other loops may have no connection for a while: they run until stopped.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  busy.reserve(impl_->others.size());
  for (auto& loop : impl_->others) busy.push_back(asio::make_work_guard(*loop));
  std::vector<std::thread> io;
  io.reserve(impl_->others.size());
  try {
    for (auto& loop : impl_->others) {
      io.emplace_back([&shared = impl_->shared, &loop = *loop] { Impl::Run(loop, shared); });
    }
  } catch (...) {  // out of threads: take down the ones started, then report
    {
      std::lock_guard lock(impl_->mu);
      impl_->StopLoops();
    }
    for (auto& t : io) t.join();
    end_pool();
    throw;
  }
  Impl::Run(*impl_->ioc, impl_->shared);
  {
    // The listener's loop ends only when stopped (Stop, or the listener failed): end the others.
    std::lock_guard lock(impl_->mu);
    impl_->StopLoops();
  }
  for (auto& t : io) t.join();
  busy.clear();
  end_pool();

  std::optional<std::string> failure;
  {
    std::lock_guard lock(impl_->mu);
    // Every thread has left its loop: closing the listener and dropping the loops with their
    // pending work closes every connection.
    impl_->acceptor.reset();
    impl_->backoff_timer.reset();
    impl_->ioc.reset();
    impl_->others.clear();
    failure = impl_->failure;
  }
  if (failure) throw std::runtime_error(*failure);
}

void Server::Stop() {
  std::lock_guard lock(impl_->mu);
  impl_->StopLoops();
}

}  // namespace http

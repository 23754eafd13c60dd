// HTTP/1.1 server: accepts connections, reads each request whole (header and body, within
// bounds), hands it to one handler and writes the handler's Response.
//
// Threads: the network work (accepting, reading requests, writing replies, time-outs) runs on
// io_threads event loops, one per core by default, each run by a thread of its own. Connections
// are dealt to the loops in turn at accept and stay on theirs, so a connection's steps run one at
// a time without locks, and an idle keep-alive connection holds no thread at all.
// Handlers come in two kinds, told apart per request by runs_inline (ServeMux answers it from a
// flag given when the route is registered):
//  - inline handlers cannot block (a menu from memory, a token check against a cache, a console
//    file opened and sent with sendfile): they run on the I/O thread that read the request, which
//    saves two thread hand-offs on the hottest routes, and holds up the other connections of
//    its loop while it runs (hence only handlers that cannot block);
//  - every other handler may block (database, upstream, disk) and runs on the handler pool of
//    `threads` threads; its connection holds no I/O thread meanwhile and gets the reply back on
//    its loop. A pool full of blocked handlers delays only requests for the pool: inline
//    routes, new connections and the writing of other replies go on.
//    Pool threads run at a lower priority (nice +5) than the I/O threads, so that handlers busy
//    on the CPU cannot hold back the inline routes either.
//
// Per connection and request:
//  - idle_timeout: a kept-alive connection may wait this long for its next request;
//  - read_timeout: the whole request (header and body) must arrive within it, counted from its
//    first byte;
//  - write_timeout: while a reply is written, the peer must take at least one byte in every
//    period of this length (a slow reader of a large file is served as long as it keeps
//    reading; one that stops is cut off);
//  - a header over header_limit is answered with 431, a body over body_limit (chunked bodies
//    included) with 413, a malformed request with 400; each closes the connection;
//  - "Expect: 100-continue" is answered with 100 Continue before the body is read;
//  - keep-alive with no cap on the number of requests per connection.
//
// Responses: the status, the handler's header fields with their names as written, Date (unless
// set), Content-Length computed from the body or the file, and Content-Type guessed from the body
// when the handler set none; CR and LF in a handler's field become spaces. A file body
// (Response::SendFile) goes from the page cache to the socket with sendfile(2), never through
// memory; a file that cannot be opened when the response is sent gives 500. HEAD requests run the
// handler as written (the method stays "HEAD") and get the header only, Content-Length kept.
// An exception escaping the handler gives 500 "Internal Server Error" and closes the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/message.h"

namespace http {

struct ServerOptions {
  // Host name or IP address to listen on; empty means every interface (IPv6 and IPv4 when the
  // host has IPv6, IPv4 only otherwise).
  std::string address;
  uint16_t port = 80;  // 0 picks a free port; Server::Port tells which
  int io_threads = 0;  // event loops, one thread each; 0: one per core
  int threads = 48;    // threads of the handler pool: handlers that may block at once
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  size_t header_limit = 64 * 1024;        // bytes of request line and header fields
  uint64_t body_limit = 32 * 1024 * 1024;  // bytes of request body, after de-chunking
  // Told about failures the server handles itself: exceptions escaping the handler, files that
  // cannot be sent, accept errors it retries. Called on a server thread; must be thread-safe and
  // must not throw (a throw terminates the process).
  std::function<void(const std::string&)> on_error;
  // Whether the handler serves this request without blocking, so that it runs on the I/O thread
  // (see above). Unset: every request goes to the handler pool. Called on an I/O thread for each
  // request; must be fast and thread-safe.
  std::function<bool(const Request&)> runs_inline;
};

class Server {
 public:
  Server(ServerOptions options, HandlerFunc handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. Throws std::runtime_error with the failure as text, e.g.
  // "listen tcp :80: bind: address already in use". Call at most once.
  void Listen();
  // The bound port; valid after Listen.
  uint16_t Port() const;
  // Serves until Stop() is called or the listener fails, whose error it throws. Listens first
  // when Listen was not called. Returns once the handlers in progress have returned; the open
  // connections are closed then. Call at most once.
  void Serve();
  // Makes Serve return. Safe from any thread, a handler included, and before Serve starts.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http

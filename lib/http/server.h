// HTTP/1.1 server: accepts connections, reads each request whole (header and body, within
// bounds), hands it to one handler and writes the handler's Response.
//
// Threads: one event loop run by a pool of `threads` threads. A handler runs on one of them and
// may block (on the database, say): the other connections go on being served by the rest of the
// pool, and idle keep-alive connections hold no thread at all. The pool is sized for the number
// of handlers expected to block at once, not for the core count.
//
// Per connection and request:
//  - idle_timeout: a kept-alive connection may wait this long for its next request;
//  - read_timeout: the whole request (header and body) must arrive within it, counted from its
//    first byte;
//  - write_timeout: the whole response must be written within it, counted from the end of the
//    handler (so a large file must go out within it too);
//  - a header over header_limit is answered with 431, a body over body_limit (chunked bodies
//    included) with 413, a malformed request with 400; each closes the connection;
//  - "Expect: 100-continue" is answered with 100 Continue before the body is read;
//  - keep-alive with no cap on the number of requests per connection.
//
// Responses: the status, the handler's header fields with their names as written, Date (unless
// set), Content-Length computed from the body or the file, and Content-Type guessed from the body
// when the handler set none. A file body (Response::SendFile) is streamed from disk in small
// pieces; a file that cannot be opened when the response is sent gives 500. HEAD requests run
// the handler as written (the method stays "HEAD") and get the header only, Content-Length kept.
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
  int threads = 48;
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  size_t header_limit = 64 * 1024;        // bytes of request line and header fields
  uint64_t body_limit = 32 * 1024 * 1024;  // bytes of request body, after de-chunking
  // Told about failures the server handles itself: exceptions escaping the handler, files that
  // cannot be sent, accept errors it retries. Called on a server thread; must be thread-safe and
  // must not throw (a throw terminates the process).
  std::function<void(const std::string&)> on_error;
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

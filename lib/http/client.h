// HTTP client for the upstream service and partner platforms, with per-request time-outs.
// Behaves as Go's http.Client with a time-out: follows up to 10 redirects (301/302/303 turn
// a POST into a GET), answers any status without error, fails only on transport problems.
// A client for partners (PartnerOptions) follows no redirect and holds every connection to
// the outbound address rule (http/outbound.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/outbound.h"
#include "kelog/error.h"

namespace http {

// A transport failure (refused, unresolved, timed out, too many redirects, reply too
// large). what() reads as Go's: `Get "http://host/p?t=xxx": <cause>`, with the URL redacted.
// A peer out of reach is an ordinary state in the field, so it is an expected failure: logged
// without a call stack.
class ClientError : public kelog::Error {
 public:
  explicit ClientError(const std::string& message) : kelog::Error(message, kelog::kExpected) {}
};

// The call failed because every address the host resolved to is refused by the client's
// outbound rule; no connection was opened. what() names the address and why.
class AddressRefused : public ClientError {
 public:
  using ClientError::ClientError;
};

struct ClientResponse {
  int status = 0;
  Headers header;  // of the final response after redirects
  std::string body;
};

// The URL with the values of the query keys t, pass, pwd and sig (any letter case, also when
// separated by ";") and the password of a userinfo part replaced by "xxx", for logs.
std::string RedactUrl(std::string_view url);

// Thread-safe: one Client may be shared by all threads. Each call runs on its own libcurl
// handle taken from a small pool, so idle connections are reused between calls.
class Client {
 public:
  struct Options {
    size_t max_body_bytes = size_t{64} << 20;   // a longer reply fails the call
    size_t max_idle_handles = 8;                 // handles (and their connections) kept
    std::string user_agent = "Go-http-client/1.1";  // unless a call sets User-Agent
    bool follow_redirects = true;                // false: a 3xx reply is the answer
    // When set, the peer address of every connection is checked before the socket is opened
    // (after name resolution, on the address actually used); a refused one fails the call
    // with AddressRefused when no other resolved address is allowed.
    std::optional<OutboundRule> outbound;
  };

  // For requests to partners: no redirects, the outbound rule applied.
  static Options PartnerOptions(const OutboundRule& rule);

  Client();
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // timeout bounds the whole exchange, redirects and body included; zero means none.
  // extra headers are sent as given. Only http and https URLs are allowed.
  ClientResponse Get(const std::string& url, std::chrono::milliseconds timeout,
                     const Headers& extra = {});
  ClientResponse Post(const std::string& url, std::string_view content_type, std::string_view body,
                      std::chrono::milliseconds timeout, const Headers& extra = {});

 private:
  ClientResponse Do(std::string_view op, const std::string& url, const std::string* content_type,
                    std::string_view* body, std::chrono::milliseconds timeout, const Headers& extra);

  struct Pool;
  Options options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace http

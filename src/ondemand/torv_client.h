// The HTTP interface of the upstream platform service (torv) as the on-demand workers use
// it: GET calls on the configured upstream host with their arguments in the query string,
// keys in ascending order, and JSON replies read whole.
//
// Every call has a 60 s time-out, so one hung connection cannot freeze a worker. URLs carry
// the session token in `t`: log them only through http::RedactUrl (or TorvLogUrl), never
// as built. Thread-safe: the functions share one http::Client.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace ondemand {

inline constexpr char kTorvLoginPath[] = "/api/login";
inline constexpr char kTorvPodPath[] = "/api/telop/pod";
inline constexpr char kTorvVodPath[] = "/api/telop/vod";
inline constexpr char kTorvPregetPath[] = "/api/telop/preget";

// Reply of the order and lookup calls. code 200 means success.
struct HttpDemand {
  int64_t code = 0;
  std::string mesg;
  boost::json::value data;  // null when absent
};

// One order stored at a camera's base station, the "data" of a successful lookup.
struct OrderDemand {
  std::string file;  // meta number the order is for
  int64_t no = 0;
  std::string oper;  // "pod" or "vod"
  int64_t target = 0;
};

// Reply of the login call; on code 200 "data" is an object with member "token".
struct torvResp {
  int64_t code = 0;
  boost::json::value data;
  std::string mesg;
};

// host + path, then "?" and the query with keys in ascending byte order, each key and
// value query-escaped; no "?" for an empty query.
std::string TorvUrl(std::string_view host, std::string_view path, const std::map<std::string, std::string>& query);

// The URL for logs: the token (and any other secret query value) replaced by "xxx".
std::string TorvLogUrl(const std::string& url);

struct TorvReply {
  int status = 0;
  std::string body;
};

// One GET with the 60 s time-out, body read whole. Raises http::ClientError on a transport
// failure (its text carries the redacted URL).
TorvReply TorvGet(const std::string& url);

// The body decoded as an object of the given shape, the way a typed JSON decoder reads it:
// members matched by name (exactly, else ignoring letter case), unknown members ignored,
// missing or null members left at their zero value, a JSON null body giving all zeros.
// Raises kelog::Error when the body is not JSON, not an object, or a member has the wrong
// type (a text where a number belongs, a fraction for an integer ...).
HttpDemand DecodeHttpDemand(std::string_view body);
torvResp DecodeTorvResp(std::string_view body);
// The "data" of a lookup; null gives empty fields. Raises kelog::Error as above.
OrderDemand DecodeOrderDemand(const boost::json::value& data);

}  // namespace ondemand

// The request skeleton of the service's API endpoints on top of ruta: CORS, reply routine,
// parsing, help, then the access-token check on `t` and the endpoint's own work.
#pragma once

#include <cstdint>
#include <functional>

#include "http/message.h"
#include "ruta/endpoint.h"
#include "ruta/error.h"
#include "ruta/parser.h"

namespace service {

struct EndpointOptions {
  bool check_args = false;  // turn argument errors into a 400 reply before the token check
  bool check_token = true;  // every endpoint but login
};

// Serves one request. work ends by throwing its ruta::HttpReply.
void ServeEndpoint(const ruta::Parser& parser, http::Response& w, http::Request& r, EndpointOptions opts,
                   const std::function<void(ruta::Result&)>& work);

// As ServeEndpoint, for work that returns its answer (ruta::ServeAnswer): nothing unwinds on its
// success path.
void ServeEndpointAnswer(const ruta::Parser& parser, http::Response& w, http::Request& r, EndpointOptions opts,
                         const std::function<ruta::Answer(ruta::Result&)>& work);

// The reply with code 200, message "OK" and data; ReplyOK raises it.
ruta::HttpReply OKReply(boost::json::value data);
[[noreturn]] void ReplyOK(boost::json::value data);

// The `t`, `page` and `limit` parameters most endpoints declare.
ruta::Param TokenParam();
ruta::Param PageParam();
ruta::Param LimitParam();

// The page window of a list request, always one the database accepts. A `page` the page check
// rejects (below 1) is taken as 1, a `limit` the limit check rejects is clamped into 1..100; one
// that is not an integer at all counts as its default (page 1, limit 10). A page so far out that
// its offset would not fit in 64 bits is held where it still fits (past every row: an empty page).
struct PageWindow {
  int64_t page = 1;
  int64_t limit = 10;
  int64_t offset = 0;  // limit × (page − 1)
};
PageWindow ListPage(const ruta::Result& args);

// Raises kelog::Error with the table's problem when Init fails (a programming error that must
// stop the process before start-up).
void InitOrDie(ruta::Parser& p, std::string_view route, std::vector<ruta::Param> table);

}  // namespace service

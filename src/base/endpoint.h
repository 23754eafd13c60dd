// The request skeleton of the service's API endpoints on top of ruta: CORS, reply routine,
// parsing, help, then the access-token check on `t` and the endpoint's own work.
#pragma once

#include <functional>

#include "http/message.h"
#include "ruta/endpoint.h"
#include "ruta/error.h"
#include "ruta/parser.h"

namespace base {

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

// The `t`, `page` and `limit` parameters most endpoints declare.
ruta::Param TokenParam();
ruta::Param PageParam();
ruta::Param LimitParam();

// Raises kelog::Error with the table's problem when Init fails (a programming error that must
// stop the process before start-up).
void InitOrDie(ruta::Parser& p, std::string_view route, std::vector<ruta::Param> table);

}  // namespace base

// The request skeleton of the service's API endpoints on top of ruta: CORS, reply routine,
// parsing, help, then the access-token check on `t` and the endpoint's own work.
#pragma once

#include <functional>

#include "base/tokens.h"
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

// The checks between the request and an endpoint's work that depend on the route, the method,
// the arguments and the caller (methods, origin, role). Start-up installs one before serving;
// without one every method and every valid token passes.
struct AccessGate {
  // Before the arguments are parsed (so before the body is looked at): throws an HttpReply to
  // refuse (405 for a method the route does not take).
  std::function<void(const ruta::Parser&, const http::Request&)> admit;
  // After the token check, with the caller's session: throws an HttpReply to refuse (403).
  std::function<void(const ruta::Result&, const http::Request&, const tokInfo&)> authorize;
  // After the work of a request that passed authorize, with its reply's code (0 for the empty
  // envelope, -1 for a failure). Must not throw.
  std::function<void(const ruta::Result&, const http::Request&, int code)> done;
};
// REQUIRES: before serving (read without a lock afterwards).
void SetAccessGate(AccessGate gate);

// Where the token of a request came from, in the order of precedence.
enum class TokenSource { kNone, kQuery, kBearer, kBody, kCookie };
struct RequestTokenOf {
  std::string token;
  TokenSource source = TokenSource::kNone;
};
// The request's token: the query's `t`, else an "Authorization: Bearer" header, else the
// body's `t`, else the cookie `t`. A cookie counts as the source only when the parsed `t`
// equals it (a body carrying the same text is taken as the cookie: the stricter reading).
RequestTokenOf RequestToken(const ruta::Result& res, const http::Request& r);
// The "Authorization: Bearer <token>" value; empty when there is none.
std::string BearerToken(const http::Request& r);

// The caller of a request that passed the token check (its session, from the cache). Throws
// the 401 reply when the token is not valid (any more).
tokInfo Caller(const ruta::Result& res, const http::Request& r);

// The `t`, `page` and `limit` parameters most endpoints declare.
ruta::Param TokenParam();
ruta::Param PageParam();
ruta::Param LimitParam();

// Raises kelog::Error with the table's problem when Init fails (a programming error that must
// stop the process before start-up).
void InitOrDie(ruta::Parser& p, std::string_view route, std::vector<ruta::Param> table);

}  // namespace base

// The request skeleton shared by the API endpoints: CORS, the reply routine, argument
// parsing, help, then the endpoint's own work.
#pragma once

#include <functional>

#include "http/message.h"
#include "ruta/error.h"
#include "ruta/parser.h"

namespace ruta {

// The steps an endpoint adds to the common ones.
struct Skeleton {
  CodeTable codes = StandardCodes();
  // Turn argument errors into a 400 reply (checkArgs) before the work; most endpoints go on
  // with whatever was parsed.
  bool check_args = false;
  // Runs first under the reply routine, before the arguments are parsed (so before a body is
  // looked at): refusals that need only the route, the method and the headers (405). Throws an
  // HttpReply to refuse. Runs for help requests too.
  std::function<void(const Parser&, const http::Request&)> admit;
  // Runs after the argument check and before the work, e.g. the access-token check on `t` and
  // the checks that need the caller; it throws an HttpReply (401, 403) to refuse. For help
  // requests it runs too (an endpoint is described only to a caller it would serve), before
  // the description; it skips its argument checks then (WantsHelp).
  std::function<void(const Result&, const http::Request&)> authorize;
};

// Whether the request asks for the endpoint's description: its first `help` value is true (an
// endpoint without a bool `help` parameter never does).
bool WantsHelp(const Result& res);

// Serves one request of the endpoint described by parser:
//  1. AllowCORS; a pre-flight is answered and nothing else happens;
//  2. under the reply routine (Reply with s.codes): s.admit; Parse; a true first `help` value
//     runs s.authorize (when set) and replies {200, Spec(parser).Mapify(), ""}; checkArgs when
//     s.check_args; s.authorize; work.
// work ends by throwing its HttpReply; returning normally replies the empty envelope.
void Serve(const Parser& parser, http::Response& w, http::Request& r, const Skeleton& s,
           const std::function<void(Result&)>& work);

// As Serve, for work that returns its answer instead of throwing it (ReplyAnswer): the success
// path of a hot route then unwinds nothing. The skeleton's own replies (help, argument errors,
// a refused token) are still thrown.
void ServeAnswer(const Parser& parser, http::Response& w, http::Request& r, const Skeleton& s,
                 const std::function<Answer(Result&)>& work);

}  // namespace ruta

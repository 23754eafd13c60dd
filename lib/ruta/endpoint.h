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
  // Runs after the argument check and before the work, e.g. the access-token check on `t`;
  // it throws an HttpReply (401) to refuse. For help requests it runs too (before the
  // description, without the argument check).
  std::function<void(const Result&)> authorize;
};

// Serves one request of the endpoint described by parser:
//  1. AllowCORS; a pre-flight is answered and nothing else happens;
//  2. under the reply routine (Reply with s.codes): Parse; a true first `help` value runs
//     s.authorize (when set) and replies {200, Spec(parser).Mapify(), ""}; checkArgs when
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

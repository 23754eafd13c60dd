// The reply envelope every API endpoint raises, the reply routine that writes it, argument
// error replies, and the self-description an endpoint returns for `help`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <exception>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "http/message.h"
#include "kelog/error.h"
#include "ruta/parser.h"

namespace ruta {

// The reply envelope, written as {"code", "data", "message"}. An endpoint ends a request either
// by returning one (ReplyAnswer, the cheap path for replies on hot routes) or by throwing one,
// from however deep in its work; thrown, it is a reply, not a failure, so it does not derive
// from std::exception and is never caught as one.
struct HttpReply {
  int Code = 0;
  boost::json::value Data;  // null when there is none
  std::string Mesg;
  // The HTTP status to send, when not 0: refusals of the request's admission (403 for a role
  // or an origin, 429, 503) travel with their own status and keep their message. 0: the code
  // table decides (see CodeTable). Not part of the envelope.
  int Status = 0;

  boost::json::object ToJson() const&;
  boost::json::object ToJson() &&;  // moves Data into the object
};

// A failure whose text is written for the caller ("unknown app 'x'"): the unexpected-failure
// reply carries its text as data. Its text must hold nothing internal (no path, no host, no
// database or driver message). Every other failure is answered by an error id only.
class CallerError : public kelog::Error {
 public:
  using kelog::Error::Error;
};

// Logs an unexpected failure (its text; no call stack, which would cost seconds per failure)
// under a fresh error id, and returns the id: 8 lowercase hexadecimal digits, all a reply may
// show of the failure, so that an operator finds its log record from what a user reports.
std::string LogFailure(const std::exception_ptr& err);

// Code -> fixed message. A reply whose code is in the table gets the table's message and the
// code as its HTTP status; every other code travels in a 200 response.
using CodeTable = std::map<int, std::string>;
// The table every endpoint uses: 401 -> "用户token失效".
CodeTable StandardCodes();

// Content type of every reply.
inline constexpr char kJsonContentType[] = "application/json";

// Runs work and writes its outcome to w as an indented JSON envelope:
//  - work returns normally: {code 0, data null, message ""}, status 200;
//  - it throws an HttpReply with a code in codes: that code as the status, the table's message;
//  - any other HttpReply: written unchanged, status 200;
//  - a CallerError: {code -1, data what(), message "internal server error"}, status 200;
//  - any other std::exception: {code -1, data the error id of LogFailure, message "internal
//    server error"}, status 200; the text goes to the log only;
//  - anything else is rethrown with nothing written.
// Content-Type is set to application/json unless work already sent the header. A reply that
// cannot be encoded (a NaN in its data) leaves the body empty.
void Reply(http::Response& w, const CodeTable& codes, const std::function<void()>& work);

// A reply encoded ahead of the requests it answers: the status and the body Reply writes for it.
// For replies that do not depend on the request (a menu), so that serving one encodes nothing.
struct EncodedReply {
  int status = 200;
  std::string body;
};

// What Reply writes for reply under codes: a code in the table gets the table's message and the
// code as its status, any other code status 200; a reply that cannot be encoded (a NaN in its
// data) gets an empty body.
EncodedReply Encode(const CodeTable& codes, HttpReply reply);

// The answer of work that returns its reply instead of throwing it: the empty envelope
// (monostate), a reply, or a reply encoded ahead (not owned: it must outlive the request).
using Answer = std::variant<std::monostate, HttpReply, const EncodedReply*>;

// As Reply, for work that returns its answer: the bytes written are those of the same reply
// thrown, and whatever work throws is handled as Reply handles it.
void ReplyAnswer(http::Response& w, const CodeTable& codes, const std::function<Answer()>& work);

// Throws HttpReply{400, [error texts], "调用参数错误"} when r has errors.
void checkArgs(const Result& r);

// The description of one parameter, as help shows it.
struct ParamSpec {
  std::string name;
  std::string type;
  bool required = false;
  unsigned position = 0;
  std::string memo;
  std::string methods;                      // "" when the parameter lists no methods
  std::optional<boost::json::value> def;    // the normalised default; none when required
  std::optional<std::string> check;         // the check's rule text, when it has one
};

// The description of an endpoint (what help returns).
struct Error {
  std::vector<std::string> errs;
  std::string purpose;
  std::string usage;             // e.g. /api/login?[app]&[help]&<pass>&<user>
  std::vector<ParamSpec> args;   // sorted by name

  // {"arg": [...], "err": [...] (only when errs is not empty), "for": purpose, "uri": usage};
  // each parameter as {"check", "default", "memo", "methods", "name", "position",
  // "required", "type"}, optional keys left out as ParamSpec says.
  boost::json::object Mapify() const;
};

// Builds the description of a parser's endpoint.
Error Spec(const Parser& p, std::vector<std::string> errs = {});

}  // namespace ruta

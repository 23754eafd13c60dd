/*
 * Wraps ruta's request skeleton with the service's token and access checks. Four prebuilt
 * skeletons, chosen by the two options, run the gate's admission and the optional argument check,
 * then, when asked, the token check and the gate's authorize. When the gate has done, both serve
 * functions wrap the work so done sees its outcome. The token is looked for in the query, the
 * Bearer header, then the parsed body, and a matching cookie decides the reported source.
 */
#include "base/endpoint.h"

#include <cctype>

#include "base/tokens.h"
#include "kelog/error.h"

namespace base {

namespace {

AccessGate g_gate;  // set once before serving

// checkArgs, except that an "Authorization: Bearer" header counts as a given `t`.
void CheckArgs(const ruta::Result& res, const http::Request& r) {
  if (res.Errors.empty()) return;
  if (!BearerToken(r).empty()) {
    ruta::Result rest = res;
    // A bearer header stands in only for a missing `t`, so just that error text is removed and any
    // other argument error still fails the check.
    std::erase(rest.Errors, std::string("missing 't'"));
    ruta::checkArgs(rest);
    return;
  }
  ruta::checkArgs(res);
}

// Order: the gate's admission (405), parsing, the argument check of the endpoints that have one
// (not for help), the token (401), then the gate's checks of the caller (403); help is answered
// after these.
ruta::Skeleton MakeSkeleton(bool check_args, bool check_token) {
  ruta::Skeleton s;
  s.admit = [](const ruta::Parser& p, const http::Request& r) {
    if (g_gate.admit) g_gate.admit(p, r);
  };
  s.authorize = [check_args, check_token](const ruta::Result& res, const http::Request& r) {
    // Help is described without its arguments, but only to a caller the endpoint would serve.
    if (check_args && !ruta::WantsHelp(res)) CheckArgs(res, r);
    if (!check_token) return;
    // A bad token makes chkToken throw the 401 reply, so the gate's authorize only ever sees a
    // valid caller.
    tokInfo caller = chkToken(RequestToken(res, r).token);
    if (g_gate.authorize) g_gate.authorize(res, r, caller);
  };
  return s;
}

// The four skeletons, built once: a request then copies no code table and no function.
const ruta::Skeleton& SkeletonOf(EndpointOptions opts) {
  static const ruta::Skeleton kSkeletons[2][2] = {
      {MakeSkeleton(false, false), MakeSkeleton(false, true)},
      {MakeSkeleton(true, false), MakeSkeleton(true, true)},
  };
  // check_args picks the row and check_token the column.
  return kSkeletons[opts.check_args][opts.check_token];
}

}  // namespace

void ServeEndpoint(const ruta::Parser& parser, http::Response& w, http::Request& r, EndpointOptions opts,
                   const std::function<void(ruta::Result&)>& work) {
  // Without the token check the request never passed authorize, so done is not called for it.
  if (!opts.check_token || !g_gate.done) {
    ruta::Serve(parser, w, r, SkeletonOf(opts), work);
    return;
  }
  ruta::Serve(parser, w, r, SkeletonOf(opts), [&](ruta::Result& res) {
    try {
      // done hears the reply's code for an HttpReply, -1 for any other exception and 0 when work
      // returns, and exceptions are rethrown after it.
      work(res);
    } catch (const ruta::HttpReply& reply) {
      g_gate.done(res, r, reply.Code);
      throw;
    } catch (const std::exception&) {
      g_gate.done(res, r, -1);
      throw;
    }
    g_gate.done(res, r, 0);
  });
}

void ServeEndpointAnswer(const ruta::Parser& parser, http::Response& w, http::Request& r, EndpointOptions opts,
                         const std::function<ruta::Answer(ruta::Result&)>& work) {
  if (!opts.check_token || !g_gate.done) {
    ruta::ServeAnswer(parser, w, r, SkeletonOf(opts), work);
    return;
  }
  ruta::ServeAnswer(parser, w, r, SkeletonOf(opts), [&](ruta::Result& res) -> ruta::Answer {
    ruta::Answer a;
    try {
      a = work(res);
    } catch (const ruta::HttpReply& reply) {
      g_gate.done(res, r, reply.Code);
      throw;
    } catch (const std::exception&) {
      g_gate.done(res, r, -1);
      throw;
    }
    // An answer holding an HttpReply reports that code; any other answer counts as the empty
    // envelope, 0.
    const ruta::HttpReply* reply = std::get_if<ruta::HttpReply>(&a);
    g_gate.done(res, r, reply ? reply->Code : 0);
    return a;
  });
}

void SetAccessGate(AccessGate gate) { g_gate = std::move(gate); }

std::string BearerToken(const http::Request& r) {
  const std::string h = r.header.Get("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  // A header no longer than "bearer " carries no token. The scheme match ignores case, so "BEARER
  // abc" gives "abc", with surrounding spaces trimmed.
  if (h.size() <= kScheme.size()) return "";
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(h[i])) != kScheme[i]) return "";
  }
  size_t b = kScheme.size();
  while (b < h.size() && h[b] == ' ') ++b;
  size_t e = h.size();
  while (e > b && h[e - 1] == ' ') --e;
  return h.substr(b, e - b);
}

RequestTokenOf RequestToken(const ruta::Result& res, const http::Request& r) {
  if (!r.raw_query.empty()) {
    http::Values q = r.Query();
    if (auto it = q.find("t"); it != q.end()) {
      // A `t` in the query wins even when empty, and the first of repeated values is used.
      return {it->second.empty() ? std::string() : it->second.front(), TokenSource::kQuery};
    }
  }
  if (std::string b = BearerToken(r); !b.empty()) return {std::move(b), TokenSource::kBearer};
  auto given = res.Given.find("t");
  if (given == res.Given.end() || !given->second) return {"", TokenSource::kNone};
  std::string t = res.FirstString("t");
  for (const http::Cookie& c : r.Cookies()) {
    if (c.name == "t" && c.value == t) return {std::move(t), TokenSource::kCookie};
  }
  return {std::move(t), TokenSource::kBody};
}

tokInfo Caller(const ruta::Result& res, const http::Request& r) { return chkToken(RequestToken(res, r).token); }

ruta::Param TokenParam() { return ruta::Required(ruta::TextArg("t", "访问令牌")); }

ruta::Param PageParam() {
  ruta::Param p = ruta::WithDefault(ruta::Arg("page", "int", "返回的页码"), 1);
  p.Check = ruta::PageCheck();
  return p;
}

ruta::Param LimitParam() {
  ruta::Param p = ruta::WithDefault(ruta::Arg("limit", "int", "每页返回条数"), 10);
  p.Check = ruta::LimitCheck();
  return p;
}

void InitOrDie(ruta::Parser& p, std::string_view route, std::vector<ruta::Param> table) {
  if (auto err = p.Init(route, std::move(table))) throw kelog::Error(*err);
}

}  // namespace base

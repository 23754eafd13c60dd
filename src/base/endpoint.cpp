#include "base/endpoint.h"

#include "base/tokens.h"
#include "kelog/error.h"

namespace base {

namespace {

ruta::Skeleton MakeSkeleton(bool check_args, bool check_token) {
  ruta::Skeleton s;
  s.check_args = check_args;
  if (check_token) {
    s.authorize = [](const ruta::Result& res) { chkToken(res.FirstString("t")); };
  }
  return s;
}

// The four skeletons, built once: a request then copies no code table and no function.
const ruta::Skeleton& SkeletonOf(EndpointOptions opts) {
  static const ruta::Skeleton kSkeletons[2][2] = {
      {MakeSkeleton(false, false), MakeSkeleton(false, true)},
      {MakeSkeleton(true, false), MakeSkeleton(true, true)},
  };
  return kSkeletons[opts.check_args][opts.check_token];
}

}  // namespace

void ServeEndpoint(const ruta::Parser& parser, http::Response& w, http::Request& r, EndpointOptions opts,
                   const std::function<void(ruta::Result&)>& work) {
  ruta::Serve(parser, w, r, SkeletonOf(opts), work);
}

void ServeEndpointAnswer(const ruta::Parser& parser, http::Response& w, http::Request& r, EndpointOptions opts,
                         const std::function<ruta::Answer(ruta::Result&)>& work) {
  ruta::ServeAnswer(parser, w, r, SkeletonOf(opts), work);
}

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

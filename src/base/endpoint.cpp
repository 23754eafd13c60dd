#include "base/endpoint.h"

#include "base/tokens.h"
#include "kelog/error.h"

namespace service {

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

ruta::Param TokenParam() {
  ruta::Param p;
  p.Name = "t";
  p.Type = "string";
  p.Required = true;
  p.Memo = "访问令牌";
  return p;
}

ruta::Param PageParam() {
  ruta::Param p;
  p.Name = "page";
  p.Type = "int";
  p.Default = 1;
  p.Check = ruta::PageCheck();
  p.Memo = "返回的页码";
  return p;
}

ruta::Param LimitParam() {
  ruta::Param p;
  p.Name = "limit";
  p.Type = "int";
  p.Default = 10;
  p.Check = ruta::LimitCheck();
  p.Memo = "每页返回条数";
  return p;
}

void InitOrDie(ruta::Parser& p, std::string_view route, std::vector<ruta::Param> table) {
  if (auto err = p.Init(route, std::move(table))) throw kelog::Error(*err);
}

}  // namespace service

// /api/ui/dibble/sow: on-demand requests for the HD image or short video behind a photo.
//   GET  with rnum: the number of open requests (HD and video states 1 or 2);
//   GET:            the requests with their progress ({total, list}), filter s_type;
//   POST with cstate: 1 cancel, 2 retry, 3 delete an existing request;
//   POST:           a new request (type 1 HD image, 2 short video) for resource `id`.
// Every method needs the access token `t`.
#pragma once

#include "http/message.h"
#include "ondemand/settings.h"
#include "ruta/parser.h"

namespace ondemand {

struct apiDibbleSow : ruta::Parser {
  apiDibbleSow();
  void ServeHTTP(http::Response& w, http::Request& r);

  // Set before serving: only fserve_addr is used.
  OndemandSettings settings;
};

}  // namespace ondemand

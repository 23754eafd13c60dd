#include "common/reply.h"

#include "ruta/error.h"

namespace common {

void ReplyOK(boost::json::value data) { throw ruta::HttpReply{200, std::move(data), "OK"}; }

void ReplyOk(boost::json::value data) { throw ruta::HttpReply{200, std::move(data), "ok"}; }

}  // namespace common

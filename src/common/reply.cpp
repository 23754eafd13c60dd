/*
 * Builds the 200 reply as a value or throws it; ReplyOK and ReplyOk differ only in their "OK" and
 * "ok" messages.
 */
#include "common/reply.h"

#include "ruta/error.h"

namespace common {

ruta::HttpReply OKReply(boost::json::value data) { return ruta::HttpReply{200, std::move(data), "OK"}; }

void ReplyOK(boost::json::value data) { throw OKReply(std::move(data)); }

void ReplyOk(boost::json::value data) { throw ruta::HttpReply{200, std::move(data), "ok"}; }

}  // namespace common

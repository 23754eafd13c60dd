// The success replies of the API endpoints. ReplyOK and ReplyOk end the request by throwing
// ruta::HttpReply, which the endpoint skeleton writes in the reply envelope; OKReply builds the
// same reply for work that returns its answer (ruta::ServeAnswer), where nothing unwinds.
#pragma once

#include <boost/json/value.hpp>

#include "ruta/error.h"

namespace common {

// Code 200 with message "OK" and data, as a value.
ruta::HttpReply OKReply(boost::json::value data);

// Code 200 with message "OK" and data.
[[noreturn]] void ReplyOK(boost::json::value data);
// Code 200 with message "ok" and data: the lower-case text the device, camera and sensor
// endpoints answer with. Clients compare the message, so the two are not interchangeable.
[[noreturn]] void ReplyOk(boost::json::value data = nullptr);

}  // namespace common

// The success replies of the API endpoints. Both end the request by throwing ruta::HttpReply,
// which the endpoint skeleton writes in the reply envelope.
#pragma once

#include <boost/json/value.hpp>

namespace common {

// Code 200 with message "OK" and data.
[[noreturn]] void ReplyOK(boost::json::value data);
// Code 200 with message "ok" and data: the lower-case text the device, camera and sensor
// endpoints answer with. Clients compare the message, so the two are not interchangeable.
[[noreturn]] void ReplyOk(boost::json::value data = nullptr);

}  // namespace common

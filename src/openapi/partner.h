// One delivery to a partner platform: POST the message body as application/json and judge
// the reply. A delivery succeeds only when the reply body is a JSON object with `code` 200
// and `success` true; the HTTP status is not looked at.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {
class Client;
}

namespace openapi {

// Time-out of one delivery, the whole exchange included.
inline constexpr std::chrono::milliseconds kDeliveryTimeout = std::chrono::seconds(60);

// The reply of a partner.
struct respT {
  int64_t code = 0;
  bool success = false;
};

// Decodes a reply body as Go's json.Unmarshal fills respT: keys matched without regard to
// ASCII letter case (the last match wins), other keys ignored, null members and a null body
// leave the zero values. Raises kelog::Error when the body is not JSON, is JSON but not an
// object (or null), or holds `code` as anything but an integer that fits int64, or `success`
// as anything but a boolean.
respT DecodeResp(std::string_view body);

struct Delivery {
  enum Outcome {
    kDelivered,    // code 200 and success true
    kRefused,      // a reply that decoded, with another code or success false
    kUnreachable,  // transport failure: no connection, time-out, too many redirects ...
    kUndecodable,  // the reply body is not what DecodeResp reads
  };
  Outcome outcome = kUnreachable;
  std::string error;  // why, for the log (URLs in it redacted); empty when delivered
};

// POSTs body to url with the given time-out. Never throws for the partner's failures; they
// are the outcome. Thread-safe as http::Client is.
Delivery Deliver(http::Client& client, const std::string& url, std::string_view body,
                 std::chrono::milliseconds timeout = kDeliveryTimeout);

}  // namespace openapi

// The address probe the settings endpoints run before saving an address.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/outbound.h"

namespace openapi {

// How long one probe may take, the whole exchange and its redirects included.
inline constexpr std::chrono::milliseconds kProbeTimeout = std::chrono::seconds(1);

struct UrlCheck {
  std::string url;  // the address as probed: "http://" put in front unless it has a scheme
  bool ok = false;  // a reply with HTTP status 200 arrived in time
  // When the outbound rule refused every address of the host: "<address>: <why>" (no
  // connection was made). Empty otherwise.
  std::string refused;
};

// Puts "http://" in front of text unless it starts with "http://" or "https://" (exactly,
// letter case included), then GETs it under the outbound rule, following no redirect (a 3xx
// reply fails the probe). Any failure (a URL that does not parse, a refused address, no
// connection, time-out, another status) is a failed probe, never an error. The body is not
// looked at. Thread-safe; blocks for at most about the time-out.
UrlCheck checkUrl(const std::string& text, std::chrono::milliseconds timeout = kProbeTimeout,
                  const http::OutboundRule& rule = {});

// text without the white space at either end, as Go's strings.TrimSpace takes it: the ASCII
// blanks \t \n \v \f \r and space, U+0085, U+00A0 and the Unicode space separators.
std::string TrimSpace(std::string_view text);

}  // namespace openapi

// Calling one API endpoint in a test, without a server: the request goes straight to the
// endpoint's ServeHTTP and the response comes back whole.
#pragma once

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "http/message.h"

namespace support {

// The request a test sends: method and target as given, from peer 127.0.0.1:5555; a non-empty
// form goes as an application/x-www-form-urlencoded body, a non-empty cookie as the Cookie
// header. A target that does not parse fails the test.
inline http::Request EndpointRequest(const std::string& method, const std::string& target,
                                     const std::string& form = "", const std::string& cookie = "") {
  http::Request r;
  r.method = method;
  EXPECT_TRUE(r.SetTarget(target)) << target;
  r.remote_addr = "127.0.0.1:5555";
  if (!form.empty()) {
    r.header.Add("Content-Type", "application/x-www-form-urlencoded");
    r.body = form;
  }
  if (!cookie.empty()) r.header.Add("Cookie", cookie);
  return r;
}

// Serves that request with endpoint (any type with ServeHTTP(http::Response&, http::Request&)).
template <class Endpoint>
http::Response Serve(Endpoint& endpoint, const std::string& method, const std::string& target,
                     const std::string& form = "", const std::string& cookie = "") {
  http::Request r = EndpointRequest(method, target, form, cookie);
  http::Response w;
  endpoint.ServeHTTP(w, r);
  return w;
}

// The response body as JSON; a body that is not JSON fails the test and gives null.
inline boost::json::value ReplyJson(const http::Response& w) {
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(w.Body(), ec);
  EXPECT_FALSE(ec) << w.Body();
  return ec ? boost::json::value(nullptr) : v;
}

}  // namespace support

/*
 * Posts one message body to a partner and sorts the result into an outcome. DecodeResp reads the
 * reply body into respT, and Deliver uses it after the POST. Transport exceptions become
 * kUnreachable, decode errors become kUndecodable, and the decoded code and success pair decides
 * between delivered and refused.
 */
#include "openapi/partner.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "http/client.h"
#include "kelog/error.h"

namespace openapi {

namespace {

// Folds only ASCII A–Z, so other bytes, including UTF-8, must match exactly; "CODE" and "Code"
// both match "code".
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

respT DecodeResp(std::string_view body) {
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;  // Go replaces bad bytes instead of refusing the document
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec, {}, opts);
  if (ec) throw kelog::Error("reply is not JSON: " + ec.message());
  respT r;
  // A literal null body keeps code 0 and success false, which Deliver reports as refused.
  if (v.is_null()) return r;
  if (!v.is_object()) throw kelog::Error("reply is JSON but not an object");
  // Members are visited in order, so with both "code" and "Code" present the later value
  // overwrites r.code.
  for (const auto& m : v.get_object()) {
    const boost::json::value& x = m.value();
    if (EqualFoldAscii(m.key(), "code")) {
      if (x.is_null()) continue;
      // A double such as 200.0, or an unsigned value above INT64_MAX, is not int64 and throws.
      if (x.is_int64()) {
        r.code = x.get_int64();
      } else {
        throw kelog::Error("reply member code is not an int64");
      }
    } else if (EqualFoldAscii(m.key(), "success")) {
      if (x.is_null()) continue;
      if (!x.is_bool()) throw kelog::Error("reply member success is not a bool");
      r.success = x.get_bool();
    }
  }
  return r;
}

Delivery Deliver(http::Client& client, const std::string& url, std::string_view body,
                 std::chrono::milliseconds timeout) {
  Delivery d;
  http::ClientResponse resp;
  // Any std::exception from Post counts as unreachable, while an HTTP error status is judged only
  // through its body.
  try {
    resp = client.Post(url, "application/json", body, timeout);
  } catch (const std::exception& e) {
    d.outcome = Delivery::kUnreachable;
    d.error = e.what();  // ClientError texts carry the URL already redacted
    return d;
  }
  try {
    respT r = DecodeResp(resp.body);
    // Example: {"code":200,"success":false} gives kRefused with error "code 200, success false".
    if (r.code == 200 && r.success) {
      d.outcome = Delivery::kDelivered;
    } else {
      d.outcome = Delivery::kRefused;
      d.error = "code " + std::to_string(r.code) + ", success " + (r.success ? "true" : "false");
    }
  } catch (const kelog::Error& e) {
    d.outcome = Delivery::kUndecodable;
    d.error = e.what();
  }
  return d;
}

}  // namespace openapi

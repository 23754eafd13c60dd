/*
 * Builds upstream URLs, sends GETs through one shared HTTP client with a 60 s timeout, and decodes
 * upstream JSON replies into HttpDemand, torvResp and OrderDemand. Each decoder goes through
 * AsObject, which accepts null or an object, then fills fields with ReadInt, ReadString and
 * ReadAny. These find members through Member, which falls back to a case-insensitive match. They
 * leave absent or null fields at their defaults and raise kelog::Error naming the type and field
 * on a kind mismatch. TorvLogUrl redacts a URL before it is logged.
 */
#include "ondemand/torv_client.h"

#include <strings.h>

#include <boost/json/parse.hpp>
#include <chrono>

#include "http/client.h"
#include "http/form.h"
#include "kelog/error.h"

namespace ondemand {

namespace {

// Applied to every TorvGet, so one call can block its worker for up to a minute.
constexpr std::chrono::seconds kTorvTimeout{60};

http::Client& SharedClient() {
  // Never destroyed: detached worker threads may still be calling when the process exits.
  static http::Client* client = new http::Client;
  return *client;
}

// The member of that name: an exact match first, else the first one equal ignoring ASCII
// letter case. nullptr when there is none.
const boost::json::value* Member(const boost::json::object& o, std::string_view key) {
  // If there is no exact key, iteration follows insertion order, so {"Code":1,"CODE":2} looked up
  // as "code" gives 1.
  if (auto it = o.find(key); it != o.end()) return &it->value();
  for (const auto& kv : o) {
    // The length check lets strncasecmp compare whole keys, so "codes" never matches "code".
    if (kv.key().size() == key.size() && strncasecmp(kv.key().data(), key.data(), key.size()) == 0) return &kv.value();
  }
  return nullptr;
}

const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      return "null";
    // int64, uint64 and double are all reported as "number".
    default:
      return "number";
  }
}

[[noreturn]] void Mismatch(const boost::json::value& v, std::string_view type, std::string_view field,
                           std::string_view gotype) {
  // For example, a string in HttpDemand's code gives "json: cannot unmarshal string into field
  // HttpDemand.code of type int".
  throw kelog::Error("json: cannot unmarshal " + std::string(KindName(v)) + " into field " +
                     std::string(type) + "." + std::string(field) + " of type " + std::string(gotype));
}

void ReadInt(const boost::json::object& o, std::string_view type, std::string_view field, int64_t* out) {
  const boost::json::value* v = Member(o, field);
  // An absent or null member leaves *out untouched, keeping whatever the caller's struct already
  // held.
  if (!v || v->is_null()) return;
  if (v->is_int64()) {
    *out = v->get_int64();
    return;
  }
  // Integers above the int64 range parse as uint64, e.g. 18446744073709551615, and are refused
  // with their value. A double such as 1.5 reaches Mismatch as "number".
  if (v->is_uint64()) throw kelog::Error("json: cannot unmarshal number " + std::to_string(v->get_uint64()) +
                                         " into field " + std::string(type) + "." + std::string(field) +
                                         " of type int");
  Mismatch(*v, type, field, "int");
}

void ReadString(const boost::json::object& o, std::string_view type, std::string_view field, std::string* out) {
  const boost::json::value* v = Member(o, field);
  if (!v || v->is_null()) return;
  if (!v->is_string()) Mismatch(*v, type, field, "string");
  *out = std::string(v->get_string());
}

void ReadAny(const boost::json::object& o, std::string_view field, boost::json::value* out) {
  // Copies a member of any kind, null included. An absent member leaves *out unchanged.
  if (const boost::json::value* v = Member(o, field)) *out = *v;
}

// The body as a JSON value; raises on malformed text.
boost::json::value Parse(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) {
    // An empty or whitespace-only body gets a fixed message; any other parse error carries the
    // parser's message.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
      throw kelog::Error("unexpected end of JSON input");
    throw kelog::Error("invalid JSON reply: " + ec.message());
  }
  return v;
}

// nullptr for a JSON null (all fields stay zero); raises for anything but an object.
const boost::json::object* AsObject(const boost::json::value& v, std::string_view type) {
  if (v.is_null()) return nullptr;
  if (!v.is_object())
    throw kelog::Error("json: cannot unmarshal " + std::string(KindName(v)) + " into value of type " +
                       std::string(type));
  return &v.get_object();
}

}  // namespace

std::string TorvUrl(std::string_view host, std::string_view path, const std::map<std::string, std::string>& query) {
  std::string url(host);
  url += path;
  char sep = '?';
  for (const auto& [k, v] : query) {  // std::map: ascending byte order of the keys
    url += sep;
    url += http::QueryEscape(k);
    url += '=';
    url += http::QueryEscape(v);
    sep = '&';
  }
  return url;
}

std::string TorvLogUrl(const std::string& url) { return http::RedactUrl(url); }

TorvReply TorvGet(const std::string& url) {
  // Every call shares the one client and the 60 s limit; only status and body are kept.
  http::ClientResponse r = SharedClient().Get(url, kTorvTimeout);
  return TorvReply{r.status, std::move(r.body)};
}

HttpDemand DecodeHttpDemand(std::string_view body) {
  boost::json::value v = Parse(body);
  HttpDemand d;
  if (const boost::json::object* o = AsObject(v, "HttpDemand")) {
    ReadInt(*o, "HttpDemand", "code", &d.code);
    ReadString(*o, "HttpDemand", "mesg", &d.mesg);
    // data stays raw JSON, so callers can decode it afterwards, e.g. with DecodeOrderDemand.
    ReadAny(*o, "data", &d.data);
  }
  return d;
}

torvResp DecodeTorvResp(std::string_view body) {
  boost::json::value v = Parse(body);
  torvResp d;
  if (const boost::json::object* o = AsObject(v, "torvResp")) {
    ReadInt(*o, "torvResp", "code", &d.code);
    ReadAny(*o, "data", &d.data);
    ReadString(*o, "torvResp", "mesg", &d.mesg);
  }
  return d;
}

// Takes an already parsed value such as a reply's data, so there is no Parse step. Null gives a
// default OrderDemand, and any other non-object raises.
OrderDemand DecodeOrderDemand(const boost::json::value& data) {
  OrderDemand d;
  if (const boost::json::object* o = AsObject(data, "OrderDemand")) {
    ReadString(*o, "OrderDemand", "file", &d.file);
    ReadInt(*o, "OrderDemand", "no", &d.no);
    ReadString(*o, "OrderDemand", "oper", &d.oper);
    ReadInt(*o, "OrderDemand", "target", &d.target);
  }
  return d;
}

}  // namespace ondemand

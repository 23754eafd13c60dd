// Request and response of the HTTP layer. Plain data classes: the server fills a Request
// and drains a Response; tests build both by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Name to list of values, as Go's url.Values: names in byte order, values in arrival order.
using Values = std::map<std::string, std::vector<std::string>>;

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // First value of the name, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Cookie {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;       // as sent, e.g. "GET", "PROPFIND"
  std::string target;       // request-target as sent: "/api/x?y=1"
  std::string raw_path;     // path part of target, not decoded
  std::string path;         // raw_path percent-decoded
  std::string raw_query;    // after "?", not decoded; empty when none
  Headers header;
  std::string body;         // whole body; the server bounds its size
  std::string remote_addr;  // "ip:port" of the peer

  // Fills raw_path, path and raw_query from target. False when the target is not a valid
  // request URI (bad %-escape in the path, control bytes ...): the server answers 400.
  bool SetTarget(std::string t);
  // The query string parsed leniently (bad pairs skipped), as Go's URL.Query.
  Values Query() const;
  // Cookies of every Cookie header, in order.
  std::vector<Cookie> Cookies() const;
};

// What a handler answers. The server writes it after the handler returns: a body held in
// memory, or a file streamed from disk (never read whole).
class Response {
 public:
  Headers& Header() { return header_; }
  const Headers& Header() const { return header_; }
  // The first call fixes the status; later calls are ignored (as Go's ResponseWriter).
  void WriteHeader(int status);
  // Appends to the body; implies WriteHeader(200).
  void Write(std::string_view data);
  // The body is the file at path, streamed; implies WriteHeader(200) unless set.
  // Content-Length comes from the file's size when it is opened for sending.
  void SendFile(std::string path);

  int Status() const { return status_ ? status_ : 200; }
  bool HeaderWritten() const { return status_ != 0; }
  const std::string& Body() const { return body_; }
  const std::string& FilePath() const { return file_; }

 private:
  Headers header_;
  int status_ = 0;
  std::string body_;
  std::string file_;
};

// Go-style handler: answers the request by filling the response.
using HandlerFunc = std::function<void(Response&, Request&)>;

// Reason phrase of a status code ("Not Found"); empty for codes without one.
std::string_view StatusText(int code);

// The media type a body of unknown type is served with, guessed from its first 512 bytes as
// browsers sniff them: "text/html; charset=utf-8", "image/png", "text/plain; charset=utf-8",
// "application/octet-stream" ... The server uses it when a handler sets no Content-Type.
std::string DetectContentType(std::string_view data);

// A plain-text error reply: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", the status, and the text followed by a line break.
void Error(Response& w, std::string_view text, int code);
// Error(w, "404 page not found", 404).
void NotFound(Response& w, const Request& r);
// Redirects to url with the given 3xx code. A url without scheme and host is made absolute
// against r.path and cleaned (a trailing slash is kept). Location carries the url with non-ASCII
// bytes hex-escaped. Unless the handler has set a Content-Type already, GET and HEAD get
// "text/html; charset=utf-8" and GET a small HTML body naming the target.
void Redirect(Response& w, const Request& r, std::string_view url, int code);

}  // namespace http

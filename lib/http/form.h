// Query strings, cookies, media types, url-encoded and multipart bodies, parsed as Go's
// net/url, mime, mime/multipart and net/http do, including their error texts: those texts
// reach API replies as data, so they are part of the interface.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace http {

// A parse failure; what() is the text Go would give (e.g. `invalid URL escape "%zz"`).
// Partial() holds the values that were parsed before and after the failure, as Go leaves
// them in Request.Form: a caller that only reports the error can ignore them.
class FormError : public std::runtime_error {
 public:
  explicit FormError(const std::string& what, Values partial = {});
  const Values& Partial() const { return *partial_; }

 private:
  std::shared_ptr<const Values> partial_;  // shared: copying an exception must not throw
};

// Go's url.ParseQuery: pairs split at "&", key and value at the first "=", both
// query-unescaped; empty pairs are skipped; a pair with ";" or a bad escape is skipped and
// reported. *error (when given) gets the error text or is cleared: the text is that of
// the first bad escape, but any pair containing ";" makes it
// "invalid semicolon separator in query" (Go lets that error replace an earlier one).
Values ParseQuery(std::string_view raw, std::string* error = nullptr);

// Percent-decoding of a query component ("+" is a blank). Throws FormError.
std::string QueryUnescape(std::string_view s);
// Percent-decoding of a path segment ("+" stays, "%2F" becomes "/"). Throws FormError.
std::string PathUnescape(std::string_view s);
// Escapes a text as one URL path segment (Go's url.PathEscape): everything but letters,
// digits, "-_.~" and "$&+:=@" is %XX-escaped ("/", ";", ",", "?" included).
std::string PathEscape(std::string_view s);
// Escapes a text for a query component (Go's url.QueryEscape): blank becomes "+".
std::string QueryEscape(std::string_view s);

// Go's strconv.Quote: the text in double quotes, with Go escapes for quotes, backslashes,
// control and non-printable characters (\n, \x00, \u00a0 ...) and \xNN for each byte that
// is not valid UTF-8. This is the %q form that Go error texts use.
std::string Quote(std::string_view s);

// Go's mime.ParseMediaType: `type` lower-cased and trimmed, parameter names lower-cased,
// quoted values unquoted, RFC 2231 continuations joined. On failure ok is false and error
// holds Go's text ("mime: no media type", "mime: invalid media parameter" ...); `type` is
// still set when only the parameters are bad, as Go returns it then.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
  bool ok = false;
  std::string error;
};
MediaType ParseMediaType(std::string_view content_type);

// The value of one part of a multipart body that carried a file name.
struct FilePart {
  std::string field;      // form field name
  std::string filename;   // base name of the sent file name (as Go's Part.FileName)
  Headers header;         // the part's header, names canonical ("Content-Type")
  int64_t size = 0;       // bytes of content
  std::string data;       // content when it fit into the memory budget
  std::string temp_path;  // otherwise the temporary file holding it (deleted with the form)
};

// A parsed multipart form. Owns the temporary files of its spilled file parts and removes
// them when it is destroyed (moving transfers that ownership).
struct MultipartForm {
  Values values;                // non-file fields (plus query values, see ParseMultipartForm)
  std::vector<FilePart> files;  // file fields in arrival order
  MultipartForm() = default;
  MultipartForm(MultipartForm&&) noexcept;
  MultipartForm& operator=(MultipartForm&&) noexcept;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  ~MultipartForm();  // removes temporary files
};

// Go's Request.ParseForm: for POST, PUT and PATCH with media type
// application/x-www-form-urlencoded the body's values (a body above 10 MiB fails with
// "http: POST too large"), then the query values appended per name. A bad Content-Type
// or any bad pair (body or query) throws FormError with Go's text and the values parsed
// anyway in Partial().
Values ParseForm(const Request& r);

// Go's Request.ParseMultipartForm(max_memory): the query values, then the values of the
// multipart body appended per name (Go's order); file parts go to files, kept in memory
// while they fit into the budget, else spilled to a temporary file. Non-file parts may use
// max_memory plus 10 MiB ("multipart: message too large" beyond). Throws FormError with
// Go's texts: "request Content-Type isn't multipart/form-data", "no multipart boundary
// param in Content-Type", "multipart: NextPart: EOF", "unexpected EOF" ...; a bad query
// string is reported after a good body, with every value in Partial(). No temporary file
// outlives a failure.
MultipartForm ParseMultipartForm(const Request& r, int64_t max_memory);

}  // namespace http

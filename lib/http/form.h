// Query strings, url-encoded bodies and multipart bodies, parsed as Go's net/url and
// net/http do (including their error texts, which reach API replies).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace http {

// A parse failure; what() is the text Go would give (e.g. `invalid URL escape "%zz"`).
class FormError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a query string strictly: the values of all good pairs, plus the first error's text
// in *first_error (empty when none). Bad pairs are skipped.
Values ParseQuery(std::string_view raw, std::string* first_error = nullptr);

// Percent-decoding of a query component ("+" is a blank). nullopt-like failure: throws FormError.
std::string QueryUnescape(std::string_view s);
// Percent-decoding of a path ("+" stays). Throws FormError.
std::string PathUnescape(std::string_view s);
// Escapes a text as one URL path segment (Go's url.PathEscape).
std::string PathEscape(std::string_view s);
// Escapes a text for a query component (Go's url.QueryEscape).
std::string QueryEscape(std::string_view s);

// The value of one part of a multipart body that carried a file name.
struct FilePart {
  std::string field;     // form field name
  std::string filename;  // as sent
  Headers header;
  int64_t size = 0;
  std::string data;      // content when it fit into the memory budget
  std::string temp_path; // otherwise the temporary file holding it (deleted with the form)
};

struct MultipartForm {
  Values values;                // non-file fields
  std::vector<FilePart> files;  // file fields
  MultipartForm() = default;
  MultipartForm(MultipartForm&&) noexcept;
  MultipartForm& operator=(MultipartForm&&) noexcept;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  ~MultipartForm();  // removes temporary files
};

// Media type of a Content-Type value, lower-cased, parameters dropped ("" when unparsable),
// and its parameters (names lower-cased).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  bool ok = false;
};
MediaType ParseMediaType(std::string_view content_type);

// The url-encoded body of a POST/PUT/PATCH (when its media type says so) followed by the
// query values, as Go's Request.ParseForm fills Request.Form. Throws FormError.
Values ParseForm(const Request& r);
// The multipart body with an in-memory budget in bytes (larger file parts spill to temporary
// files); values are the form fields followed by the query values. Throws FormError.
MultipartForm ParseMultipartForm(const Request& r, int64_t max_memory);

}  // namespace http

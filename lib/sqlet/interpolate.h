// Client-side placeholder substitution. Statement texts are assembled by the service
// from fixed fragments; every value from outside reaches SQL through a `?` here.
#pragma once

#include <string>
#include <string_view>

#include "sqlet/value.h"

namespace sqlet {

// Escapes text for use between single quotes. The pool's escaper calls
// mysql_real_escape_string on the very connection that will run the statement, so the
// session's character set and its NO_BACKSLASH_ESCAPES mode are honoured.
class Escaper {
 public:
  virtual ~Escaper() = default;
  // Appends the escaped form of `text` (without the quotes) to *out.
  virtual void AppendEscaped(std::string_view text, std::string* out) const = 0;
  // True when the session runs with NO_BACKSLASH_ESCAPES, where a backslash inside a
  // quoted literal is an ordinary character. Used only to scan the statement text.
  virtual bool NoBackslashEscapes() const = 0;
};

// Replaces each `?` that stands outside quoted literals ('..', "..", `..`) and comments
// (-- , #, /* */) with the next argument:
//   null -> NULL; integers in decimal; doubles in the shortest form that reads back
//   exactly; bool -> 1 or 0; text -> '<escaped>'; bytes -> X'<hex>';
//   a time point -> '2006-01-02 15:04:05.999999' in local time (microseconds, trailing
//   zeros dropped).
// `?` inside executable comments (/*! */, /*M! */) is a placeholder, since the server
// runs their text. Raises kelog::Error when the number of placeholders differs from
// args.size() and for NaN or infinite doubles.
// Substituted text is never scanned again, so a `?` inside a value stays as it is.
std::string Interpolate(std::string_view query, const Args& args, const Escaper& escaper);

}  // namespace sqlet

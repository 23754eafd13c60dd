// LogItem: one log record, and its fixed text layout.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "kelog/value.h"
#include "sys/clock.h"

namespace kelog {

// Reserved attribute names.
inline constexpr std::string_view kBasenameKey = "basename";
inline constexpr std::string_view kCallstackKey = "callstack";
inline constexpr std::string_view kBadKey = "!BADKEY";

// Several lines of text (a multi-line text value, or the frames of a call stack).
struct Lines {
  std::vector<std::string> lines;
};
// A value stored unconverted (only under "!BADKEY").
struct Raw {
  Value value;
};

// A rendered attribute value: a single line of text, a list of lines, a byte string, a
// reference rendered when the record is written, or a raw value.
using AttrValue = std::variant<std::string, Lines, Bytes, RefValue, Raw>;

// Attributes in ascending byte order of their names.
using Attrs = std::map<std::string, AttrValue, std::less<>>;

// Converts a value as a logging call does: texts and error texts sanitised (one line stays a
// text, several become Lines), bytes kept, references kept, every other kind to one line of
// text ("<nil>", "true", decimal, fixed-width hex, Go float and duration forms, RFC 3339).
AttrValue Render(const Value& v);

// Destination of Flush. Write returns a non-empty error_code on failure.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::error_code Write(std::string_view data) = 0;
};

// Collects everything written into a string; never fails.
class StringWriter : public Writer {
 public:
  std::error_code Write(std::string_view data) override {
    out_.append(data);
    return {};
  }
  const std::string& str() const { return out_; }
  std::string& mutable_str() { return out_; }

 private:
  std::string out_;
};

// One record. Built by the logging calls; handed to Handler::Emit.
// Thread-safety: Flush holds the record's lock shared; code that changes a record another
// thread may be writing brackets the change with Lock()/Unlock() (exclusive).
class LogItem {
 public:
  LogItem() = default;
  LogItem(sys::TimePoint when, std::string mesg, Attrs attr)
      : When(when), Mesg(std::move(mesg)), Attr(std::move(attr)) {}
  // Copies take the source's lock shared; the copy has a lock of its own.
  LogItem(const LogItem& other);
  LogItem& operator=(const LogItem& other);

  // Writes the record as consecutive writes:
  //   "- " 20240501_083000.123+0800 ": " message (one line + LF, or "|" LF and "  line" LF each)
  //   each attribute but "callstack" in name order: "  name: " then the value
  //     text: text LF;  lines: "|" LF, "    line" LF each;  bytes: "|" LF, "    dump line" LF
  //     each;  reference: rendered now, then by these rules;  anything else: LF only
  //   "  callstack:" LF and "  - frame" LF each, when the attribute is present.
  // Stops at the first failed write and returns its error.
  std::error_code Flush(Writer& w) const;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  sys::TimePoint When;  // moment of the logging call
  std::string Mesg;     // message after substitution (or the error text of a Catch record)
  Attrs Attr;           // pairs no placeholder used; see the reserved names above

 private:
  mutable std::shared_mutex mu_;  // guards When, Mesg and Attr against Flush on other threads
};

// The record time stamp: 20240501_083000.123+0800 (local time, milliseconds truncated; "Z"
// for a zero offset).
std::string FormatStamp(sys::TimePoint t);
// The same into out (at least kStampMax bytes, not NUL-terminated); returns the length.
inline constexpr size_t kStampMax = 32;
size_t FormatStampTo(sys::TimePoint t, char* out);

}  // namespace kelog

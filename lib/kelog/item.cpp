/*
 * Renders logged values into attribute values and writes a LogItem in its fixed text layout
 * through a Writer. Render converts each Value at logging time, except references, which
 * WriteValue resolves when Flush runs. Flush gets the stamp from FormatStampTo, whose per-thread
 * cache limits the local-time conversion to one per second and zone. It then writes the message,
 * the attributes in name order and the call stack last, and stops at the first write error.
 */
#include "kelog/item.h"

#include <time.h>

#include <cstdio>
#include <mutex>

#include "kelog/text.h"
#include "sys/time.h"

namespace kelog {

namespace {
AttrValue FromLines(std::vector<std::string> lines) {
  // A single sanitised line stays plain text, so it is written inline rather than as a block.
  if (lines.size() == 1) return std::move(lines[0]);
  return Lines{std::move(lines)};
}

std::string ZeroPadHex(uint64_t v, int width) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(v));
  return buf;
}

// Renders a reference now. A throwing reference is written as the fault, not raised.
AttrValue Resolve(const RefValue& r) {
  try {
    // Dereferencing runs caller code, so any exception becomes the value's text instead of losing
    // the record.
    Value v = Value(r).Deref();
    return Render(v);
  } catch (const std::exception& e) {
    return "%!v(PANIC=" + std::string(e.what()) + ")";
  } catch (...) {
    return std::string("%!v(PANIC=unknown exception)");
  }
}

// Writes one attribute value (after "  name: ") by the layout rules.
std::error_code WriteValue(Writer& w, const AttrValue& v, int depth) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (auto ec = w.Write(*s)) return ec;
    return w.Write("\n");
  }
  if (const auto* l = std::get_if<Lines>(&v)) {
    if (auto ec = w.Write("|\n")) return ec;
    for (const std::string& s : l->lines) {
      if (auto ec = w.Write("    ")) return ec;
      if (auto ec = w.Write(s)) return ec;
      if (auto ec = w.Write("\n")) return ec;
    }
    return {};
  }
  if (const auto* b = std::get_if<Bytes>(&v)) {
    if (auto ec = w.Write("|\n")) return ec;
    std::string dump = HexDump(b->data);
    std::string_view rest = dump;
    // Each piece of the dump up to an LF is written indented by four spaces; the loop ends after
    // the piece that has no LF.
    while (true) {
      size_t nl = rest.find('\n');
      if (auto ec = w.Write("    ")) return ec;
      if (auto ec = w.Write(rest.substr(0, nl))) return ec;
      if (auto ec = w.Write("\n")) return ec;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return {};
  }
  if (const auto* r = std::get_if<RefValue>(&v)) {
    // depth limits resolution to one step: if the resolved value is again a reference, only LF is
    // written.
    if (depth == 0) return WriteValue(w, Resolve(*r), depth + 1);
  }
  if (const auto* raw = std::get_if<Raw>(&v)) {
    // Only a byte string among the unconverted values has a written form.
    if (raw->value.kind() == Value::Kind::kBytes) return WriteValue(w, Bytes(raw->value.text()), depth + 1);
  }
  // Values with no written form, such as a non-byte Raw, leave the name followed by an empty line.
  return w.Write("\n");
}
}  // namespace

AttrValue Render(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kNil: return std::string("<nil>");
    case K::kText:
    case K::kError:
    case K::kOther:
      // A text that is already one clean line is kept as is; otherwise it is split and sanitised.
      if (IsCleanLine(v.text())) return v.text();
      return FromLines(SanitizeLines(v.text()));
    case K::kBytes: return Bytes(v.text());
    case K::kBool: return std::string(v.bool_value() ? "true" : "false");
    case K::kInt: return std::to_string(v.int_value());
    case K::kUint: return std::to_string(v.uint_value());
    case K::kHex: return ZeroPadHex(v.uint_value(), v.hex_width());
    case K::kUintptr: return ZeroPadHex(v.uint_value(), 16);
    case K::kFloat: return FormatFloat(v.float_value());  // single precision already widened
    case K::kComplex: {
      std::string im = FormatFloat(v.imag_value());
      // A sign is inserted when the imaginary part has none, so real 1 and imaginary 2 give
      // "(1+2i)", and imaginary -2 gives "(1-2i)".
      if (im[0] != '-' && im[0] != '+') im.insert(im.begin(), '+');
      return "(" + FormatFloat(v.float_value()) + im + "i)";
    }
    case K::kTime:
      return sys::FormatRfc3339(
          sys::TimePoint(std::chrono::duration_cast<sys::TimePoint::duration>(std::chrono::nanoseconds(v.int_value()))));
    case K::kDuration: return FormatDuration(v.int_value());
    case K::kRef: return v.ref();  // evaluated when the record is written
  }
  return std::string();
}

namespace {
// The local-time part of a stamp ("20240501_083000" and "+0800"), kept per thread for the
// last second seen, so that records within one second skip the time-zone conversion. The
// key includes glibc's zone names and standard offset, which tzset() replaces when the zone
// changes (localtime_r itself only picks up a new TZ after tzset()).
struct StampCache {
  // INT64_MIN matches no real second, so the first call on each thread always fills the cache.
  int64_t sec = INT64_MIN;
  const char* tz0 = nullptr;
  const char* tz1 = nullptr;
  long tzoff = 0;
  char date[64] = {};  // "YYYYMMDD_HHMMSS"
  char zone[8] = {};   // "+0800" or "Z"
};
thread_local StampCache t_stamp;

void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}
}  // namespace

size_t FormatStampTo(sys::TimePoint t, char* out) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Floors toward minus infinity so the millisecond part is never negative. For example, ns =
  // -1500000000 gives sec = -2 and ms = 500, and 5123456789 gives sec = 5 and ms = 123.
  int64_t sec = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
  int ms = static_cast<int>((ns - sec * 1000000000) / 1000000);
  StampCache& c = t_stamp;
  if (c.sec != sec || c.tz0 != tzname[0] || c.tz1 != tzname[1] || c.tzoff != timezone) {
    sys::LocalParts p = sys::ToLocal(t);
    std::snprintf(c.date, sizeof c.date, "%04d%02d%02d_%02d%02d%02d", p.year % 10000, p.month, p.day, p.hour,
                  p.minute, p.second);
    if (p.utc_offset_sec == 0) {
      std::snprintf(c.zone, sizeof c.zone, "Z");
    } else {
      // The offset is written as hours and minutes of its absolute value: 28800 s gives "+0800",
      // and -19800 s gives "-0530".
      int off = p.utc_offset_sec < 0 ? -p.utc_offset_sec : p.utc_offset_sec;
      c.zone[0] = p.utc_offset_sec < 0 ? '-' : '+';
      Put2(c.zone + 1, off / 3600 % 100);
      Put2(c.zone + 3, off / 60 % 60);
      c.zone[5] = 0;
    }
    c.sec = sec;
    c.tz0 = tzname[0];
    c.tz1 = tzname[1];
    c.tzoff = timezone;
  }
  size_t n = 0;
  // At most 15 date characters, a dot and three millisecond digits fill 19 bytes; the zone adds at
  // most five more, within kStampMax.
  for (const char* p = c.date; *p && n < 15; ++p) out[n++] = *p;
  out[n++] = '.';
  out[n++] = static_cast<char>('0' + ms / 100);
  out[n++] = static_cast<char>('0' + ms / 10 % 10);
  out[n++] = static_cast<char>('0' + ms % 10);
  for (const char* p = c.zone; *p && n < kStampMax; ++p) out[n++] = *p;
  return n;
}

std::string FormatStamp(sys::TimePoint t) {
  char buf[kStampMax];
  return std::string(buf, FormatStampTo(t, buf));
}

LogItem::LogItem(const LogItem& other) {
  std::shared_lock<std::shared_mutex> l(other.mu_);
  When = other.When;
  Mesg = other.Mesg;
  Attr = other.Attr;
}

LogItem& LogItem::operator=(const LogItem& other) {
  // Self-assignment would take the same mutex shared and then exclusively, which would block
  // forever.
  if (this == &other) return *this;
  std::shared_lock<std::shared_mutex> lo(other.mu_);
  std::unique_lock<std::shared_mutex> lt(mu_);
  When = other.When;
  Mesg = other.Mesg;
  Attr = other.Attr;
  return *this;
}

std::error_code LogItem::Flush(Writer& w) const {
  // The shared lock is held for the whole write, so a change bracketed by Lock/Unlock cannot
  // interleave with it.
  std::shared_lock<std::shared_mutex> l(mu_);
  char stamp[kStampMax];
  size_t stamp_len = FormatStampTo(When, stamp);
  if (auto ec = w.Write("- ")) return ec;
  if (auto ec = w.Write(std::string_view(stamp, stamp_len))) return ec;
  if (auto ec = w.Write(": ")) return ec;
  if (IsCleanLine(Mesg)) {
    if (auto ec = w.Write(Mesg)) return ec;
    if (auto ec = w.Write("\n")) return ec;
  } else {
    std::vector<std::string> lines = SanitizeLines(Mesg);
    // Sanitising can still leave a single line, which is written inline rather than as a block.
    if (lines.size() == 1) {
      if (auto ec = w.Write(lines[0])) return ec;
      if (auto ec = w.Write("\n")) return ec;
    } else {
      if (auto ec = w.Write("|\n")) return ec;
      for (const std::string& s : lines) {
        if (auto ec = w.Write("  ")) return ec;
        if (auto ec = w.Write(s)) return ec;
        if (auto ec = w.Write("\n")) return ec;
      }
    }
  }
  const AttrValue* callstack = nullptr;
  for (const auto& [name, value] : Attr) {
    // The call stack is held back so that it is written after all other attributes, wherever its
    // name sorts.
    if (name == kCallstackKey) {
      callstack = &value;
      continue;
    }
    if (auto ec = w.Write("  ")) return ec;
    if (auto ec = w.Write(name)) return ec;
    if (auto ec = w.Write(": ")) return ec;
    if (auto ec = WriteValue(w, value, 0)) return ec;
  }
  if (callstack != nullptr) {
    if (auto ec = w.Write("  callstack:\n")) return ec;
    auto frame = [&w](std::string_view f) -> std::error_code {
      if (auto ec = w.Write("  - ")) return ec;
      if (auto ec = w.Write(f)) return ec;
      return w.Write("\n");
    };
    // A call stack that is neither Lines nor text gets only its header line.
    if (const auto* lines = std::get_if<Lines>(callstack)) {
      for (const std::string& f : lines->lines)
        if (auto ec = frame(f)) return ec;
    } else if (const auto* s = std::get_if<std::string>(callstack)) {
      if (auto ec = frame(*s)) return ec;
    }
  }
  return {};
}

}  // namespace kelog

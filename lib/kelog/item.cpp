#include "kelog/item.h"

#include <cstdio>
#include <mutex>

#include "kelog/text.h"
#include "sys/time.h"

namespace kelog {

namespace {
AttrValue FromLines(std::vector<std::string> lines) {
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
    std::string line;
    line.reserve(s->size() + 1);
    line += *s;
    line += '\n';
    return w.Write(line);
  }
  if (const auto* l = std::get_if<Lines>(&v)) {
    if (auto ec = w.Write("|\n")) return ec;
    for (const std::string& s : l->lines) {
      std::string line = "    " + s + "\n";
      if (auto ec = w.Write(line)) return ec;
    }
    return {};
  }
  if (const auto* b = std::get_if<Bytes>(&v)) {
    if (auto ec = w.Write("|\n")) return ec;
    std::string dump = HexDump(b->data);
    size_t start = 0;
    while (true) {
      size_t nl = dump.find('\n', start);
      std::string line = "    " + dump.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
      if (auto ec = w.Write(line)) return ec;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return {};
  }
  if (const auto* r = std::get_if<RefValue>(&v)) {
    if (depth == 0) return WriteValue(w, Resolve(*r), depth + 1);
  }
  if (const auto* raw = std::get_if<Raw>(&v)) {
    // Only a byte string among the unconverted values has a written form.
    if (raw->value.kind() == Value::Kind::kBytes) return WriteValue(w, Bytes(raw->value.text()), depth + 1);
  }
  return w.Write("\n");
}
}  // namespace

AttrValue Render(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kNil: return std::string("<nil>");
    case K::kText:
    case K::kError:
    case K::kOther: return FromLines(SanitizeLines(v.text()));
    case K::kBytes: return Bytes(v.text());
    case K::kBool: return std::string(v.bool_value() ? "true" : "false");
    case K::kInt: return std::to_string(v.int_value());
    case K::kUint: return std::to_string(v.uint_value());
    case K::kHex: return ZeroPadHex(v.uint_value(), v.hex_width());
    case K::kUintptr: return ZeroPadHex(v.uint_value(), 16);
    case K::kFloat: return FormatFloat(v.float_value());  // single precision already widened
    case K::kComplex: {
      std::string im = FormatFloat(v.imag_value());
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

std::string FormatStamp(sys::TimePoint t) {
  sys::LocalParts p = sys::ToLocal(t);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d.%03d", p.year, p.month, p.day, p.hour, p.minute,
                        p.second, static_cast<int>(p.nanos / 1000000));
  if (p.utc_offset_sec == 0) {
    buf[n] = 'Z';
    buf[n + 1] = 0;
  } else {
    int off = p.utc_offset_sec;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%c%02d%02d", sign, off / 3600, (off / 60) % 60);
  }
  return buf;
}

LogItem::LogItem(const LogItem& other) {
  std::shared_lock<std::shared_mutex> l(other.mu_);
  When = other.When;
  Mesg = other.Mesg;
  Attr = other.Attr;
}

LogItem& LogItem::operator=(const LogItem& other) {
  if (this == &other) return *this;
  std::shared_lock<std::shared_mutex> lo(other.mu_);
  std::unique_lock<std::shared_mutex> lt(mu_);
  When = other.When;
  Mesg = other.Mesg;
  Attr = other.Attr;
  return *this;
}

std::error_code LogItem::Flush(Writer& w) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::string head = "- " + FormatStamp(When) + ": ";
  if (auto ec = w.Write(head)) return ec;
  std::vector<std::string> lines = SanitizeLines(Mesg);
  if (lines.size() == 1) {
    lines[0] += '\n';
    if (auto ec = w.Write(lines[0])) return ec;
  } else {
    if (auto ec = w.Write("|\n")) return ec;
    for (const std::string& s : lines) {
      std::string line = "  " + s + "\n";
      if (auto ec = w.Write(line)) return ec;
    }
  }
  const AttrValue* callstack = nullptr;
  for (const auto& [name, value] : Attr) {
    if (name == kCallstackKey) {
      callstack = &value;
      continue;
    }
    std::string lead = "  " + name + ": ";
    if (auto ec = w.Write(lead)) return ec;
    if (auto ec = WriteValue(w, value, 0)) return ec;
  }
  if (callstack != nullptr) {
    if (auto ec = w.Write("  callstack:\n")) return ec;
    std::vector<std::string> frames;
    if (const auto* l = std::get_if<Lines>(callstack)) {
      frames = l->lines;
    } else if (const auto* s = std::get_if<std::string>(callstack)) {
      frames.push_back(*s);
    }
    for (const std::string& f : frames) {
      std::string line = "  - " + f + "\n";
      if (auto ec = w.Write(line)) return ec;
    }
  }
  return {};
}

}  // namespace kelog

/*
 * These are the out-of-line parts of Value: construction from C strings, exception pointers and
 * error codes, reference resolution, Go-style type names and default text. It also holds two
 * helpers used by the header's templates: demangling for type names and saturating conversion to
 * nanoseconds for chrono values. TypeName and DefaultText both switch on kind_; a kRef value is
 * first resolved through Deref and then rendered as its result.
 */
#include "kelog/value.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>

#include "kelog/text.h"

namespace kelog {

namespace detail {
// If demangling fails (for example, the name is not mangled), the input comes back unchanged.
// __cxa_demangle allocates with malloc, so the result is copied and then freed.
std::string Demangle(const char* mangled) {
  int status = 0;
  char* s = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || s == nullptr) return mangled;
  std::string out = s;
  std::free(s);
  // The library's own spelling of std::string is noise in a type name.
  for (std::string_view from : {"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
                                "std::__cxx11::"}) {
    // The full basic_string spelling is replaced before the bare prefix; otherwise stripping
    // "std::__cxx11::" first would leave the long pattern unmatched. For example,
    // "std::__cxx11::list<int>" becomes "std::list<int>".
    std::string_view to = from.size() > 20 ? "std::string" : "std::";
    for (size_t p; (p = out.find(from)) != std::string::npos;) out.replace(p, from.size(), to);
  }
  return out;
}

// NaN maps to 0 and values beyond the int64 range clamp to its ends. Values in range truncate
// toward zero, so 1.9 ns gives 1.
int64_t SaturatedNanos(long double ns) {
  if (std::isnan(ns)) return 0;
  if (ns >= 9223372036854775807.0L) return INT64_MAX;
  if (ns <= -9223372036854775808.0L) return INT64_MIN;
  return static_cast<int64_t>(ns);
}
}  // namespace detail

// A null pointer leaves the default kNil, which renders as "<nil>".
Value::Value(const char* s) {
  if (s != nullptr) {
    kind_ = Kind::kText;
    text_ = s;
  }
}

Value::Value(const std::exception_ptr& e) {
  if (!e) return;
  kind_ = Kind::kError;
  // Rethrowing is the only way to inspect the stored object. std::exception is caught first so
  // that typeid gives its dynamic type.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    text_ = x.what();
    tinfo_ = &typeid(x);
  } catch (const char* s) {
    // A thrown null const char* gives empty text rather than dereferencing null.
    text_ = s ? s : "";
    tinfo_ = &typeid(const char*);
  } catch (const std::string& s) {
    text_ = s;
    tinfo_ = &typeid(std::string);
  } catch (...) {
    // For types with no matching handler, the ABI call still yields the thrown type, so the text
    // can name it.
    tinfo_ = abi::__cxa_current_exception_type();
    text_ = "exception of type " + (tinfo_ ? detail::Demangle(tinfo_->name()) : std::string("unknown"));
  }
}

Value::Value(const std::error_code& ec) {
  if (!ec) return;
  kind_ = Kind::kError;
  text_ = ec.message();
  tinfo_ = &typeid(std::error_code);
}

std::string Value::AddressText(const void* p) {
  if (p == nullptr) return "<nil>";
  char buf[24];
  // The buffer fits "0x", 16 hex digits and the NUL terminator (19 bytes).
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

Value Value::Deref() const {
  if (kind_ != Kind::kRef) return *this;
  // A missing shared_ptr or an empty std::function yields nil instead of throwing
  // bad_function_call. Exceptions thrown by the function itself propagate.
  Value v = ref_ && *ref_ ? (*ref_)() : Value(nullptr);
  // A reference to a reference: follow a bounded number of steps.
  for (int i = 0; i < 8 && v.kind_ == Kind::kRef; ++i) v = v.ref_ && *v.ref_ ? (*v.ref_)() : Value(nullptr);
  if (v.kind_ == Kind::kRef) return Value(nullptr);
  return v;
}

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::kNil: return "<nil>";
    case Kind::kText: return "string";
    case Kind::kBytes: return "[]uint8";
    case Kind::kBool: return "bool";
    case Kind::kInt:
    case Kind::kUint:
      // Enums keep their C++ typeid, so their own name is shown; plain integers fall back to the
      // Go name stored at construction.
      if (tinfo_) return detail::Demangle(tinfo_->name());  // an enum
      return tname_ ? tname_ : "int";
    // width_ counts hex digits of 4 bits each, so Hex32 (width 8) reads "kelog.Hex32".
    case Kind::kHex: return "kelog.Hex" + std::to_string(width_ * 4);
    case Kind::kUintptr: return "uintptr";
    case Kind::kFloat: return float32_ ? "float32" : "float64";
    case Kind::kComplex: return float32_ ? "complex64" : "complex128";
    case Kind::kTime: return "time.Time";
    case Kind::kDuration: return "time.Duration";
    case Kind::kRef: return Deref().TypeName();
    case Kind::kError:
    case Kind::kOther: {
      std::string name = tinfo_ ? detail::Demangle(tinfo_->name()) : std::string("unknown");
      return pointer_ ? "*" + name : name;
    }
  }
  // This is reached only when kind_ holds a value outside the enumerators.
  return "unknown";
}

std::string Value::DefaultText() const {
  switch (kind_) {
    case Kind::kNil: return "<nil>";
    case Kind::kText:
    case Kind::kError:
    case Kind::kOther: return text_;
    case Kind::kBytes: {
      std::string out = "[";
      for (size_t i = 0; i < text_.size(); ++i) {
        if (i) out += ' ';
        // Bytes print as decimal numbers, as Go prints []uint8; for example, "\x01\xff" becomes
        // "[1 255]".
        out += std::to_string(static_cast<unsigned char>(text_[i]));
      }
      return out + "]";
    }
    case Kind::kBool: return i_ ? "true" : "false";
    case Kind::kInt: return std::to_string(i_);
    case Kind::kUint:
    case Kind::kHex:
    case Kind::kUintptr: return std::to_string(u_);
    case Kind::kFloat: return FormatFloat(f_, float32_ ? 32 : 64);
    case Kind::kComplex: {
      std::string im = FormatFloat(im_, float32_ ? 32 : 64);
      // FormatFloat already signs negatives and "+Inf", so a '+' is added only otherwise. Real 1
      // and imaginary 2 give "(1+2i)", and NaN gives "+NaN".
      if (im[0] != '-' && im[0] != '+') im.insert(im.begin(), '+');
      return "(" + FormatFloat(f_, float32_ ? 32 : 64) + im + "i)";
    }
    // i_ holds nanoseconds since the epoch; converting to a coarser TimePoint duration truncates
    // the value.
    case Kind::kTime: return FormatGoTime(sys::TimePoint(std::chrono::duration_cast<sys::TimePoint::duration>(
                                std::chrono::nanoseconds(i_))));
    case Kind::kDuration: return FormatDuration(i_);
    case Kind::kRef: return Deref().DefaultText();
  }
  return text_;
}

RefValue Ref(std::function<Value()> fn) {
  // The shared_ptr lets every copy of a Value share one function object.
  return RefValue{std::make_shared<const std::function<Value()>>(std::move(fn))};
}

}  // namespace kelog

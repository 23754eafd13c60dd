// kelog::Value: one item of a name/value list given to the logger, to Sprintf or to Assert.
//
// A Value is built implicitly at the call site from the caller's data and keeps a copy of
// it (texts and byte strings are copied, numbers kept as numbers), so a record never points
// into the caller's memory. The one exception is an explicit reference (kelog::Ref), which is
// evaluated only when the record is written.
//
// Kinds and what they are built from:
//   nil       nullptr, a null const char*, an empty std::exception_ptr, a clear std::error_code
//   text      const char*, std::string, std::string_view, char
//   error     any std::exception (its what()), a set std::exception_ptr, a set std::error_code
//   bytes     kelog::Bytes
//   bool      bool only (pointers and integers never turn into bool)
//   int/uint  every integer width (int8_t and uint8_t are numbers, char is text); enums
//   hex       kelog::Hex8/Hex16/Hex32/Hex64
//   uintptr   kelog::Uintptr (an address-sized unsigned number)
//   float     float (flagged as single precision), double, long double (narrowed to double)
//   complex   std::complex<float|double>
//   time      std::chrono::system_clock time points (sys::TimePoint)
//   duration  any std::chrono::duration (kept as whole nanoseconds, saturated)
//   ref       kelog::Ref(...)
//   other     anything else: ranges as "[a b c]", maps as "map[k:v k:v]", types with an
//             operator<< by that operator, raw pointers as "0x..." addresses, all others as
//             "{TypeName}"
//
// Values are immutable after construction; copies are independent. Thread-compatible.
#pragma once

#include <chrono>
#include <complex>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace kelog {

class Value;

// A name/value list: name, value, name, value ... (see Log).
using KV = std::vector<Value>;

// Unsigned numbers rendered as zero-padded lowercase hexadecimal of 2, 4, 8 and 16 digits.
struct Hex8 {
  constexpr explicit Hex8(uint8_t x) : v(x) {}
  uint8_t v;
};
struct Hex16 {
  constexpr explicit Hex16(uint16_t x) : v(x) {}
  uint16_t v;
};
struct Hex32 {
  constexpr explicit Hex32(uint32_t x) : v(x) {}
  uint32_t v;
};
struct Hex64 {
  constexpr explicit Hex64(uint64_t x) : v(x) {}
  uint64_t v;
};

// An address-sized unsigned number; rendered in records as 16 zero-padded hex digits.
struct Uintptr {
  constexpr explicit Uintptr(uintptr_t x) : v(x) {}
  explicit Uintptr(const void* p) : v(reinterpret_cast<uintptr_t>(p)) {}
  uintptr_t v;
};

// A byte string (copied). Written in records as a hex dump, substituted into messages as
// lowercase hex.
struct Bytes {
  explicit Bytes(std::string_view b) : data(b) {}
  Bytes(const void* p, size_t n) : data(static_cast<const char*>(p), n) {}
  std::string data;
};

// A deferred value: the function runs each time the record is written (never at the
// logging call). It must stay valid, and be safe to call from the writing thread, for as
// long as records holding it may be written.
struct RefValue {
  std::shared_ptr<const std::function<Value()>> fn;
};

namespace detail {
std::string Demangle(const char* mangled);

template <class T>
inline constexpr bool kIsCharType = std::is_same_v<std::remove_cv_t<T>, char> ||
                                    std::is_same_v<std::remove_cv_t<T>, wchar_t> ||
                                    std::is_same_v<std::remove_cv_t<T>, char8_t> ||
                                    std::is_same_v<std::remove_cv_t<T>, char16_t> ||
                                    std::is_same_v<std::remove_cv_t<T>, char32_t>;

// Integer kinds: every integral type but bool and char (char is text, the wide character
// types are numbers as Go's runes are).
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsSysTime : std::false_type {};
template <class D>
struct IsSysTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};
template <class T>
struct IsComplex : std::false_type {};
template <class T>
struct IsComplex<std::complex<T>> : std::true_type {};

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

template <class T>
concept MapLike = std::ranges::input_range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

// Everything a dedicated constructor does not take.
template <class T>
concept Other = !std::same_as<std::remove_cvref_t<T>, Value> && !std::is_convertible_v<const T&, std::string_view> &&
                !std::is_arithmetic_v<T> && !std::is_enum_v<T> && !std::is_pointer_v<T> && !std::is_array_v<T> &&
                !std::derived_from<T, std::exception> && !IsDuration<T>::value && !IsSysTime<T>::value &&
                !IsComplex<T>::value && !std::same_as<T, std::nullptr_t> && !std::same_as<T, std::exception_ptr> &&
                !std::same_as<T, std::error_code> && !std::same_as<T, Hex8> && !std::same_as<T, Hex16> &&
                !std::same_as<T, Hex32> && !std::same_as<T, Hex64> && !std::same_as<T, Uintptr> &&
                !std::same_as<T, Bytes> && !std::same_as<T, RefValue>;

template <class T>
constexpr const char* IntTypeName() {
  if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_same_v<T, unsigned>) return "uint";
  else if constexpr (std::is_signed_v<T>) return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  else return sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
}

int64_t SaturatedNanos(long double ns);
}  // namespace detail

class Value {
 public:
  enum class Kind : uint8_t {
    kNil,
    kText,
    kError,
    kBytes,
    kBool,
    kInt,
    kUint,
    kHex,
    kUintptr,
    kFloat,
    kComplex,
    kTime,
    kDuration,
    kRef,
    kOther,
  };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(const char* s);
  Value(std::string s) : kind_(Kind::kText), text_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::kText), text_(s) {}
  Value(char c) : kind_(Kind::kText), text_(1, c) {}

  template <class T>
    requires std::same_as<T, bool>
  Value(T b) : kind_(Kind::kBool), i_(b ? 1 : 0) {}

  template <detail::Integer T>
  Value(T n) : tname_(detail::IntTypeName<T>()) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = static_cast<int64_t>(n);
    } else {
      kind_ = Kind::kUint;
      u_ = static_cast<uint64_t>(n);
    }
  }

  template <class T>
    requires std::is_enum_v<T>
  Value(T e) : Value(static_cast<std::underlying_type_t<T>>(e)) {
    tinfo_ = &typeid(T);
  }

  Value(float f) : kind_(Kind::kFloat), float32_(true), f_(static_cast<double>(f)) {}
  Value(double f) : kind_(Kind::kFloat), f_(f) {}
  Value(long double f) : kind_(Kind::kFloat), f_(static_cast<double>(f)) {}

  template <class T>
  Value(std::complex<T> c)
      : kind_(Kind::kComplex), float32_(sizeof(T) == 4), f_(static_cast<double>(c.real())),
        im_(static_cast<double>(c.imag())) {}

  Value(Hex8 h) : kind_(Kind::kHex), width_(2), u_(h.v) {}
  Value(Hex16 h) : kind_(Kind::kHex), width_(4), u_(h.v) {}
  Value(Hex32 h) : kind_(Kind::kHex), width_(8), u_(h.v) {}
  Value(Hex64 h) : kind_(Kind::kHex), width_(16), u_(h.v) {}
  Value(Uintptr p) : kind_(Kind::kUintptr), u_(p.v) {}
  Value(Bytes b) : kind_(Kind::kBytes), text_(std::move(b.data)) {}

  template <class R, class P>
  Value(std::chrono::duration<R, P> d)
      : kind_(Kind::kDuration),
        i_(detail::SaturatedNanos(std::chrono::duration<long double, std::nano>(d).count())) {}

  template <class D>
  Value(std::chrono::time_point<std::chrono::system_clock, D> t)
      : kind_(Kind::kTime),
        i_(detail::SaturatedNanos(std::chrono::duration<long double, std::nano>(t.time_since_epoch()).count())) {}

  // Errors keep their text and their dynamic type name.
  template <class E>
    requires std::derived_from<E, std::exception>
  Value(const E& e) : kind_(Kind::kError), text_(e.what()), tinfo_(&typeid(e)) {}
  Value(const std::exception_ptr& e);
  Value(const std::error_code& ec);

  Value(RefValue r) : kind_(Kind::kRef), ref_(std::move(r.fn)) {}

  // Raw pointers other than C strings: their address, as Go prints a pointer ("0xc000010000").
  template <class T>
    requires(!detail::kIsCharType<T>)
  Value(T* p) : kind_(Kind::kOther), pointer_(true), text_(AddressText(p)), tinfo_(&typeid(T)) {}

  // Anything else, in its default text form.
  template <class T>
    requires detail::Other<T>
  Value(const T& v) : kind_(Kind::kOther), tinfo_(&typeid(T)) {
    if constexpr (detail::MapLike<T>) {
      text_ = "map[";
      bool first = true;
      for (const auto& [k, m] : v) {
        if (!first) text_ += ' ';
        first = false;
        text_ += Value(k).DefaultText();
        text_ += ':';
        text_ += Value(m).DefaultText();
      }
      text_ += ']';
    } else if constexpr (std::ranges::input_range<T>) {
      text_ = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) text_ += ' ';
        first = false;
        text_ += Value(e).DefaultText();
      }
      text_ += ']';
    } else if constexpr (detail::Streamable<T>) {
      std::ostringstream os;
      os << v;
      text_ = os.str();
    } else {
      text_ = "{" + detail::Demangle(typeid(T).name()) + "}";
    }
  }

  Kind kind() const { return kind_; }
  // Text of kText, kError (its message), kOther (default form), or the bytes of kBytes.
  const std::string& text() const { return text_; }
  bool bool_value() const { return i_ != 0; }
  // kInt, kDuration (nanoseconds) and kTime (nanoseconds since the Unix epoch).
  int64_t int_value() const { return i_; }
  // kUint, kHex, kUintptr.
  uint64_t uint_value() const { return u_; }
  // kFloat, and the real part of kComplex.
  double float_value() const { return f_; }
  double imag_value() const { return im_; }
  // kFloat/kComplex built from single precision.
  bool is_float32() const { return float32_; }
  // Digits of a kHex value: 2, 4, 8 or 16.
  int hex_width() const { return width_; }
  // Runs a reference; returns the value itself for every other kind. Exceptions thrown by the
  // referenced function propagate.
  Value Deref() const;
  // The reference of a kRef value (empty for other kinds).
  RefValue ref() const { return RefValue{ref_}; }
  // Go-style type name: string, int64, float64, []uint8, time.Time, time.Duration, kelog.Hex8,
  // uintptr, <nil>; the C++ type name for errors and other values.
  std::string TypeName() const;
  // The value in the form Go's %v prints it (Sprintf's default). Never throws for valid values
  // except bad_alloc; a reference is resolved first.
  std::string DefaultText() const;

 private:
  static std::string AddressText(const void* p);

  Kind kind_ = Kind::kNil;
  uint8_t width_ = 0;
  bool float32_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  double im_ = 0;
  bool pointer_ = false;  // kOther made from a raw pointer: the type name gets a "*"
  std::string text_;
  const char* tname_ = nullptr;             // Go type name of an integer kind
  const std::type_info* tinfo_ = nullptr;   // C++ type of an enum, error or other value
  std::shared_ptr<const std::function<Value()>> ref_;
};

// A deferred value, evaluated when the record is written.
RefValue Ref(std::function<Value()> fn);

// A reference to *p (rendered at write time; a null pointer renders "<nil>"). *p must outlive
// every record holding the reference.
template <class T>
  requires(!detail::kIsCharType<T>)
RefValue Ref(const T* p) {
  return Ref([p]() -> Value {
    if (p == nullptr) return Value(nullptr);
    return Value(*p);
  });
}

}  // namespace kelog

#include "ruta/json_args.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "http/form.h"
#include "ruta/go_format.h"

namespace ruta {

namespace {

// Nesting limit of Go's scanner.
constexpr int kMaxDepth = 10000;

// A character in a decoder error text: 'x', '\n', '\'' as Go's scanner quotes it. A byte of
// 0x80 and above is shown as the Latin-1 code point of that value.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  if (c < 0x80) {
    utf8.push_back(static_cast<char>(c));
  } else {
    utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
    utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  std::string q = http::Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

struct DecodeFailure {
  std::string text;
};

// Recursive-descent reader of one JSON value, with the syntax rules and error texts of Go's
// scanner. Number texts that do not fit a float64 are remembered, not fatal, as Go reports
// them only once the whole value has been read.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // False when there is nothing but blanks.
  bool AtValue() {
    SkipSpace();
    return i_ < s_.size();
  }

  boost::json::value Value() {
    SkipSpace();
    const unsigned char c = Peek();
    if (c == '{') return Object();
    if (c == '[') return Array();
    if (c == '"') return boost::json::value(String());
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    if (c == 't') return Literal("true", true);
    if (c == 'f') return Literal("false", false);
    if (c == 'n') return Literal("null", nullptr);
    Fail("looking for beginning of value");
  }

  const std::optional<std::string>& NumberError() const { return number_error_; }

 private:
  [[noreturn]] void Fail(const std::string& context) {
    throw DecodeFailure{"invalid character " + QuoteChar(static_cast<unsigned char>(s_[i_])) + " " + context};
  }
  // The byte at the read position; the input ending inside a value is "unexpected EOF".
  unsigned char Peek() const {
    if (i_ >= s_.size()) throw DecodeFailure{"unexpected EOF"};
    return static_cast<unsigned char>(s_[i_]);
  }
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  void Enter() {
    if (++depth_ > kMaxDepth) Fail("exceeded max depth");
  }

  boost::json::value Object() {
    Enter();
    ++i_;
    boost::json::object obj;
    SkipSpace();
    if (Peek() == '}') {
      ++i_;
      --depth_;
      return obj;
    }
    for (;;) {
      if (Peek() != '"') Fail("looking for beginning of object key string");
      std::string key = String();
      SkipSpace();
      if (Peek() != ':') Fail("after object key");
      ++i_;
      obj[key] = Value();  // a repeated key replaces the earlier member
      SkipSpace();
      const unsigned char c = Peek();
      if (c == ',') {
        ++i_;
        SkipSpace();
        continue;
      }
      if (c == '}') {
        ++i_;
        --depth_;
        return obj;
      }
      Fail("after object key:value pair");
    }
  }

  boost::json::value Array() {
    Enter();
    ++i_;
    boost::json::array arr;
    SkipSpace();
    if (Peek() == ']') {
      ++i_;
      --depth_;
      return arr;
    }
    for (;;) {
      arr.push_back(Value());
      SkipSpace();
      const unsigned char c = Peek();
      if (c == ',') {
        ++i_;
        continue;
      }
      if (c == ']') {
        ++i_;
        --depth_;
        return arr;
      }
      Fail("after array element");
    }
  }

  int Hex4() {
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = Peek();
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else Fail("in \\u hexadecimal character escape");
      v = v * 16 + d;
      ++i_;
    }
    return v;
  }

  // Reads a string literal at '"'. Invalid UTF-8 bytes become U+FFFD one by one, and so do
  // \u escapes of unpaired surrogates.
  std::string String() {
    ++i_;
    std::string out;
    for (;;) {
      const unsigned char c = Peek();
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) Fail("in string literal");
      if (c == '\\') {
        ++i_;
        const unsigned char e = Peek();
        switch (e) {
          case '"': case '\\': case '/': out.push_back(static_cast<char>(e)); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            ++i_;
            const char32_t hi = static_cast<char32_t>(Hex4());
            char32_t r = hi;
            if (hi >= 0xD800 && hi <= 0xDFFF) {
              r = 0xFFFD;
              // A high surrogate followed by an escaped low one makes one code point;
              // otherwise the next escape is read on its own.
              if (hi < 0xDC00 && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                const size_t save = i_;
                i_ += 2;
                const int low = HexOrMinus1();
                if (low >= 0xDC00 && low <= 0xDFFF)
                  r = 0x10000 + ((hi - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                else
                  i_ = save;
              }
            }
            AppendUtf8(out, r);
            continue;
          }
          default:
            Fail("in string escape code");
        }
        ++i_;
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      char32_t r = 0;
      const size_t n = internal::ValidRuneLen(s_, i_, &r);
      if (n == 0) {
        AppendUtf8(out, 0xFFFD);
        ++i_;
      } else {
        out.append(s_.substr(i_, n));
        i_ += n;
      }
    }
  }

  // Four hex digits at i_ (advancing past them), or -1 without moving when they are not
  // there; used to look ahead for the low half of a surrogate pair.
  int HexOrMinus1() {
    if (i_ + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = s_[i_ + k];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return -1;
      v = v * 16 + d;
    }
    i_ += 4;
    return v;
  }
  bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  boost::json::value Number() {
    const size_t start = i_;
    if (s_[i_] == '-') {
      ++i_;
      const unsigned char c = Peek();
      if (c < '0' || c > '9') Fail("in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (Digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!Digit()) {
        Peek();
        Fail("after decimal point in numeric literal");
      }
      while (Digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (Peek() == '+' || Peek() == '-') ++i_;
      if (!Digit()) {
        Peek();
        Fail("in exponent of numeric literal");
      }
      while (Digit()) ++i_;
    }
    const std::string_view text = s_.substr(start, i_ - start);
    double v = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
      // from_chars reports underflow too; Go takes that as 0 (or a subnormal), but a value
      // beyond the float64 range is an error.
      v = std::strtod(std::string(text).c_str(), nullptr);
      if (std::isinf(v)) {
        if (!number_error_)
          number_error_ = "json: cannot unmarshal number " + std::string(text) + " into Go value of type float64";
        v = 0;
      }
    }
    return boost::json::value(v);
  }

  boost::json::value Literal(std::string_view word, boost::json::value v) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (Peek() != static_cast<unsigned char>(word[k]))
        Fail("in literal " + std::string(word) + " (expecting " + QuoteChar(static_cast<unsigned char>(word[k])) + ")");
      ++i_;
    }
    return v;
  }

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 0;
  std::optional<std::string> number_error_;
};

const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::array: return "array";
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "bool";
    default: return "number";
  }
}

void AppendGoText(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += internal::FormatFloatV(static_cast<double>(v.get_int64()));
      return;
    case boost::json::kind::uint64:
      out += internal::FormatFloatV(static_cast<double>(v.get_uint64()));
      return;
    case boost::json::kind::double_:
      out += internal::FormatFloatV(v.get_double());
      return;
    case boost::json::kind::string:
      out.append(v.get_string());
      return;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendGoText(out, e);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& m : o) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* m : members) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(m->key());
        out.push_back(':');
        AppendGoText(out, m->value());
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

std::string GoText(const boost::json::value& v) {
  std::string out;
  AppendGoText(out, v);
  return out;
}

std::optional<std::string> DecodeJsonArgs(std::string_view body, http::Values* args) {
  Reader reader(body);
  boost::json::value top;
  try {
    if (!reader.AtValue()) return std::nullopt;
    top = reader.Value();
  } catch (const DecodeFailure& f) {
    return f.text;
  }
  if (top.is_null()) return std::nullopt;
  if (!top.is_object())
    return std::string("json: cannot unmarshal ") + KindName(top) + " into Go value of type map[string]interface {}";
  if (reader.NumberError()) return reader.NumberError();
  for (const auto& m : top.get_object()) {
    const auto& v = m.value();
    (*args)[std::string(m.key())] = {v.is_string() ? std::string(v.get_string()) : GoText(v)};
  }
  return std::nullopt;
}

}  // namespace ruta

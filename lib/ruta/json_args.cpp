#include "ruta/json_args.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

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

// What a value read so far is, for the error about a top level that is not an object.
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kArray: return "array";
    case Kind::kString: return "string";
    case Kind::kBool: return "bool";
    default: return "number";
  }
}

// Reader of one JSON value with the syntax rules and error texts of Go's scanner. Nested
// values are only ever needed as their Go %v text, so the reader builds that text directly;
// it keeps its own stack of open containers instead of recursing, so that deep nesting
// (up to Go's limit of 10000 levels) costs heap, not call stack. Number texts that do not
// fit a float64 are remembered, not fatal, as Go reports them only once the whole value has
// been read.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // False when there is nothing but blanks.
  bool AtValue() {
    SkipSpace();
    return i_ < s_.size();
  }

  // Reads the value; returns its kind, with the members of a top-level object in *members.
  Kind Read(std::map<std::string, std::string>* members) {
    std::vector<Frame> stack;
    for (;;) {
      // Start of a value.
      SkipSpace();
      const unsigned char c = Peek();
      Kind kind;
      std::string text;
      if (c == '{' || c == '[') {
        const bool object = c == '{';
        if (++depth_ > kMaxDepth) Fail("exceeded max depth");
        ++i_;
        SkipSpace();
        if (Peek() == (object ? '}' : ']')) {
          ++i_;
          --depth_;
          kind = object ? Kind::kObject : Kind::kArray;
          text = object ? "map[]" : "[]";
        } else {
          stack.emplace_back();
          stack.back().object = object;
          if (object) ReadKey(&stack.back().key);
          continue;  // the first member's value
        }
      } else if (c == '"') {
        kind = Kind::kString;
        text = String();
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        kind = Kind::kNumber;
        text = Number();
      } else if (c == 't') {
        kind = Kind::kBool;
        text = Literal("true");
      } else if (c == 'f') {
        kind = Kind::kBool;
        text = Literal("false");
      } else if (c == 'n') {
        Literal("null");
        kind = Kind::kNull;
        text = "<nil>";
      } else {
        Fail("looking for beginning of value");
      }

      // A value is complete: hand it to the open containers, closing those that end here.
      for (;;) {
        if (stack.empty()) return kind;
        Frame& f = stack.back();
        if (f.object) {
          f.members[f.key] = std::move(text);  // a repeated key replaces the earlier member
        } else {
          if (f.elements > 0) f.text.push_back(' ');
          f.text += text;
        }
        ++f.elements;
        SkipSpace();
        const unsigned char d = Peek();
        if (d == ',') {
          ++i_;
          if (f.object) ReadKey(&f.key);
          break;  // the next member's value
        }
        if (d != (f.object ? '}' : ']')) Fail(f.object ? "after object key:value pair" : "after array element");
        ++i_;
        --depth_;
        kind = f.object ? Kind::kObject : Kind::kArray;
        if (f.object && stack.size() == 1) {
          *members = std::move(f.members);
          return kind;
        }
        text = f.object ? MapText(f.members) : "[" + f.text + "]";
        stack.pop_back();
      }
    }
  }

  const std::optional<std::string>& NumberError() const { return number_error_; }

 private:
  struct Frame {
    bool object = false;
    size_t elements = 0;
    std::map<std::string, std::string> members;  // objects: key -> %v text, sorted as fmt sorts
    std::string key;                             // objects: key of the value being read
    std::string text;                            // arrays: element texts so far
  };

  static std::string MapText(const std::map<std::string, std::string>& members) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, v] : members) {
      if (!first) out.push_back(' ');
      first = false;
      out += k;
      out.push_back(':');
      out += v;
    }
    out.push_back(']');
    return out;
  }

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
  // An object key and the colon after it.
  void ReadKey(std::string* key) {
    SkipSpace();
    if (Peek() != '"') Fail("looking for beginning of object key string");
    *key = String();
    SkipSpace();
    if (Peek() != ':') Fail("after object key");
    ++i_;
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

  // Reads a number and returns its %v text (as a float64).
  std::string Number() {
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
    return internal::FormatFloatV(v);
  }

  std::string Literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (Peek() != static_cast<unsigned char>(word[k]))
        Fail("in literal " + std::string(word) + " (expecting " + QuoteChar(static_cast<unsigned char>(word[k])) + ")");
      ++i_;
    }
    return std::string(word);
  }

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 0;
  std::optional<std::string> number_error_;
};

}  // namespace

std::optional<std::string> DecodeJsonArgs(std::string_view body, http::Values* args) {
  Reader reader(body);
  std::map<std::string, std::string> members;
  Kind top;
  try {
    if (!reader.AtValue()) return std::nullopt;
    top = reader.Read(&members);
  } catch (const DecodeFailure& f) {
    return f.text;
  }
  if (top == Kind::kNull) return std::nullopt;
  if (top != Kind::kObject)
    return std::string("json: cannot unmarshal ") + KindName(top) + " into Go value of type map[string]interface {}";
  if (reader.NumberError()) return reader.NumberError();
  for (auto& [name, text] : members) (*args)[name] = {std::move(text)};
  return std::nullopt;
}

}  // namespace ruta

/*
 * Checks an endpoint's parameter table once (Init) and turns each request into typed value lists
 * (Parse). Init works on local copies and fills the parser only after every entry passes its
 * checks: unique names, known methods, a known type with a default of a matching kind, and
 * distinct positions. Parse first converts path segments for the positional parameters, then
 * gathers the named arguments with GatherArgs and converts those. Both steps go through Convert
 * and ConvertAll, which append to the Result's Errors and Values. The Result accessors then read
 * those lists back by kind.
 */
#include "ruta/parser.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "http/form.h"
#include "kelog/error.h"
#include "ruta/args.h"
#include "sys/crypto.h"
#include "sys/strings.h"

namespace ruta {

namespace {

// Strips the six ASCII blank characters from both ends; an empty or all-blank input gives an empty
// view, which Init then skips.
std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  // find_last_not_of cannot return npos here, because the earlier search already found a non-blank
  // character.
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// The cast to unsigned char keeps tolower defined for bytes above 127 where char is signed.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// GoTypeName sees the default as it was written, before normalising, so a double 1.5 given for
// "int" is reported as "(given: float64)".
std::string DefaultError(const Param& p, std::string_view expected) {
  return "default value of '" + p.Name + "' must be " + std::string(expected) + " (given: " + GoTypeName(p.Default) +
         ")";
}

// Normalises p.Type and p.Default; returns the problem's text.
std::optional<std::string> NormaliseDefault(Param& p) {
  // The type is lower-cased before any comparison so "INT" or "Float" match, and the lowered text
  // is what the invalid-type message shows: "Integer" gives 'integer'.
  p.Type = Lower(std::move(p.Type));
  DefaultValue& d = p.Default;
  // An absent default becomes the zero of the type below, so every accepted entry holds exactly
  // the alternative that ConvertAll later reads with std::get.
  const bool none = std::holds_alternative<std::monostate>(d);
  if (p.Type == "int") {
    // int is widened to int64 and int64 is kept; float, double, bool, bytes and text are all
    // refused.
    if (none) d = int64_t{0};
    else if (const int* i = std::get_if<int>(&d)) d = int64_t{*i};
    else if (!std::holds_alternative<int64_t>(d)) return DefaultError(p, "int or int64");
  } else if (p.Type == "blob") {
    if (none) d = Bytes{};
    else if (!std::holds_alternative<Bytes>(d)) return DefaultError(p, "[]byte");
  } else if (p.Type == "bool") {
    if (none) d = false;
    else if (!std::holds_alternative<bool>(d)) return DefaultError(p, "bool");
  } else if (p.Type == "float") {
    // float is widened to double; an int64 is refused even though it is numeric.
    if (none) d = 0.0;
    else if (const float* f = std::get_if<float>(&d)) d = static_cast<double>(*f);
    else if (!std::holds_alternative<double>(d)) return DefaultError(p, "float");
  } else if (p.Type == "string" || p.Type.empty()) {
    // An empty type is rewritten to "string", so later code only compares named types.
    p.Type = "string";
    if (none) d = std::string();
    else if (!std::holds_alternative<std::string>(d)) return DefaultError(p, "string");
  } else {
    // For an unknown type the default is left as it was given.
    return "invalid param type '" + p.Type + "'";
  }
  return std::nullopt;
}

// Converts the texts of one parameter. Problems are appended to *errors; the list is stored
// in *values only when every text converted.
template <class T, class ParseFn, class FailFn>
void ConvertAll(const Param& p, const std::vector<std::string>& texts, bool empty_is_default, ParseFn parse,
                FailFn fail_text, std::vector<std::string>* errors, std::map<std::string, ValueList>* values) {
  std::vector<T> out;
  // At least one slot is reserved, for the single default stored when no text is present.
  out.reserve(texts.empty() ? 1 : texts.size());
  // Binds to the normalised default inside p.Default. std::get cannot throw, because
  // NormaliseDefault made Default hold T's alternative for this type.
  const T& fallback = [&]() -> const T& {
    if constexpr (std::is_same_v<T, int64_t>) return std::get<int64_t>(p.Default);
    else if constexpr (std::is_same_v<T, double>) return std::get<double>(p.Default);
    else if constexpr (std::is_same_v<T, bool>) return std::get<bool>(p.Default);
    else if constexpr (std::is_same_v<T, Bytes>) return std::get<Bytes>(p.Default);
    else return std::get<std::string>(p.Default);
  }();
  // No texts means the argument is absent, or a positional one has no segment. Convert has already
  // reported the Required case, so only the default is stored here.
  if (texts.empty()) {
    // Absent: the one default value, unchecked.
    out.push_back(fallback);
    (*values)[p.Name] = std::move(out);
    return;
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    // Only int, float and blob pass true here. Bool and string texts that are empty go to their
    // own parsers: an empty bool becomes true, and an empty string stays "".
    if (t.empty() && empty_is_default) {
      out.push_back(fallback);
      continue;
    }
    std::optional<T> v = parse(t);
    // The first text that fails ends this parameter with one error. Nothing is stored under its
    // name, later texts are not read and Check does not run.
    if (!v) {
      errors->push_back(fail_text(t, i));
      return;
    }
    out.push_back(std::move(*v));
  }
  // Check sees every stored value, including defaults placed for empty texts. Each failure is
  // appended, but the list is still stored. Bool and Bytes lists are never checked.
  if (p.Check) {
    if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
      for (const T& v : out)
        if (auto err = p.Check(std::optional<Converted>(v))) errors->push_back(std::move(*err));
    }
  }
  (*values)[p.Name] = std::move(out);
}

void Convert(const Param& p, const std::vector<std::string>& texts, Result* res) {
  // Only an absent argument counts as missing; an empty text is present and passes. Nothing is
  // stored for a missing argument.
  if (texts.empty() && p.Required) {
    res->Errors.push_back("missing '" + p.Name + "'");
    return;
  }
  auto* errors = &res->Errors;
  auto* values = &res->Values;
  // Builds an error-text maker for one kind; the value's index is ignored.
  auto fail = [&p](const char* what) {
    return [&p, what](const std::string& t, size_t) { return "'" + t + "' is not " + what + " (arg:" + p.Name + ")"; };
  };
  // The type was normalised by Init, so "string" is the only type left for the final branch.
  if (p.Type == "int") {
    ConvertAll<int64_t>(p, texts, true, ParseInteger, fail("an integer"), errors, values);
  } else if (p.Type == "float") {
    ConvertAll<double>(p, texts, true, ParseFloat, fail("a float"), errors, values);
  } else if (p.Type == "bool") {
    // A flag given without a value means true.
    auto parse = [](const std::string& t) { return t.empty() ? std::optional<bool>(true) : ParseBool(t); };
    ConvertAll<bool>(p, texts, false, parse, fail("a bool"), errors, values);
  } else if (p.Type == "blob") {
    auto parse = [](const std::string& t) -> std::optional<Bytes> {
      auto raw = sys::Base64Decode(t);
      if (!raw) return std::nullopt;
      return Bytes{std::move(*raw)};
    };
    // Blob failures name the value's 0-based index instead of its text.
    auto fail_blob = [&p](const std::string&, size_t i) {
      return "value #" + std::to_string(i) + " for " + p.Name + " is not a valid BASE64 string";
    };
    ConvertAll<Bytes>(p, texts, true, parse, fail_blob, errors, values);
  } else {
    auto parse = [](const std::string& t) { return std::optional<std::string>(t); };
    ConvertAll<std::string>(p, texts, false, parse, fail("a string"), errors, values);
  }
}

// Returns a reference into r.Values, valid while the Result lives unchanged. An absent name gets
// the shared static empty list, so a reference can always be returned.
template <class T>
const std::vector<T>& Stored(const Result& r, const std::string& name, const char* kind) {
  static const std::vector<T> kEmpty;
  auto it = r.Values.find(name);
  if (it == r.Values.end()) return kEmpty;
  if (const auto* list = std::get_if<std::vector<T>>(&it->second)) return *list;
  // A list of another kind throws, and the message names the stored kind, e.g. "parameter 'n' is
  // []int64, not string".
  throw kelog::Error("parameter '" + name + "' is " + GoTypeName(it->second) + ", not " + kind);
}

}  // namespace

std::string GoTypeName(const ValueList& list) {
  // The order must follow ValueList's alternatives; the static_assert checks only the count.
  static const char* const kNames[] = {"[]int64", "[]float64", "[]bool", "[][]uint8", "[]string"};
  static_assert(std::variant_size_v<ValueList> == std::size(kNames));
  return kNames[list.index()];
}

const std::vector<std::string>& Result::Strings(const std::string& name) const {
  return Stored<std::string>(*this, name, "string");
}
const std::vector<int64_t>& Result::Integers(const std::string& name) const {
  return Stored<int64_t>(*this, name, "integer");
}
const std::vector<bool>& Result::Bools(const std::string& name) const { return Stored<bool>(*this, name, "bool"); }

// The fallback is used only when the list is empty. A stored list of another kind still throws
// through Strings.
std::string Result::FirstString(const std::string& name, std::string fallback) const {
  const auto& l = Strings(name);
  return l.empty() ? std::move(fallback) : l.front();
}
int64_t Result::FirstInteger(const std::string& name, int64_t fallback) const {
  const auto& l = Integers(name);
  return l.empty() ? fallback : l.front();
}
bool Result::FirstBool(const std::string& name, bool fallback) const {
  const auto& l = Bools(name);
  return l.empty() ? fallback : l.front();
}

std::optional<std::string> Parser::Init(std::string_view route, std::vector<Param> table) {
  std::set<std::string> seen;
  std::vector<Param> named, positional;
  std::string purpose;
  for (Param& p : table) {
    // The empty name is inserted too, so a second purpose entry fails as "arg name '' duplicated".
    if (!seen.insert(p.Name).second) return "arg name '" + p.Name + "' duplicated";
    // The purpose entry skips the method and type checks and goes into neither list.
    if (p.Name.empty()) {
      purpose = p.Memo;
      continue;
    }
    std::vector<HttpMethod> verbs;
    for (const std::string& piece : sys::Split(p.Methods, ',')) {
      std::string_view m = TrimBlanks(piece);
      // Empty pieces from ",," or trailing commas are skipped. A Methods text with no names leaves
      // verbs empty, which means every method.
      if (m.empty()) continue;
      // MethodValue returns 0 for an unknown name.
      if (MethodValue(m) == 0) return "invalid HTTP method " + http::Quote(m) + " (arg:" + p.Name + ")";
      verbs.emplace_back(std::string(m));
    }
    p.verbs = HttpMethods(std::move(verbs));
    if (auto err = NormaliseDefault(p)) return err;
    (p.Position > 0 ? positional : named).push_back(std::move(p));
  }
  // After the stable sort, equal positions sit next to each other and are named in table order.
  // Gaps are allowed, such as positions 2 and 9.
  std::stable_sort(positional.begin(), positional.end(),
                   [](const Param& a, const Param& b) { return a.Position < b.Position; });
  for (size_t i = 1; i < positional.size(); ++i)
    if (positional[i].Position == positional[i - 1].Position)
      return "same position ('" + positional[i - 1].Name + "', '" + positional[i].Name + "')";
  // Plain string order is byte order, so "Beta" sorts before "alpha".
  std::sort(named.begin(), named.end(), [](const Param& a, const Param& b) { return a.Name < b.Name; });

  qdef_ = std::move(named);
  pdef_ = std::move(positional);
  help_ = std::move(purpose);
  path_ = std::string(route);
  // One trailing "/" is dropped: "/api/x/" becomes "/api/x". An empty route stays empty, and
  // Routes then gives "/".
  if (!path_.empty() && path_.back() == '/') path_.pop_back();
  init_ = true;
  return std::nullopt;
}

Result Parser::Parse(const http::Request& r) const {
  Result res;
  res.parser = this;
  // Takes the text after the route and its "/", split on "/". For the route "/api/item",
  // "/api/item/x//" gives {"x", "", ""}, while "/api/item/" is exactly one longer than the route
  // and gives no segments.
  if (r.path.size() > path_.size() + 1) res.Segments = sys::Split(std::string_view(r.path).substr(path_.size() + 1), '/');

  static const std::vector<std::string> kNone;
  for (size_t i = 0; i < pdef_.size(); ++i) {
    const Param& p = pdef_[i];
    // A parameter that does not apply to the request method is skipped entirely: no error, no
    // value and no Given entry.
    if (!p.verbs.Contains(r.method)) continue;
    // Segment i goes to the i-th positional parameter in sorted order, not to the one whose
    // Position is i. With positions 2 and 9, they take segments 0 and 1.
    if (i < res.Segments.size())
      Convert(p, {res.Segments[i]}, &res);
    else
      Convert(p, kNone, &res);
  }

  http::Values args;
  // On a gathering error the positional results and errors are kept, but no named parameter is
  // converted and Given stays empty.
  if (auto err = GatherArgs(r, &args)) {
    res.Errors.push_back(std::move(*err));
    return res;
  }
  for (const Param& p : qdef_) {
    if (!p.verbs.Contains(r.method)) continue;
    auto it = args.find(p.Name);
    // Presence is recorded for every applying named parameter, including ones whose conversion
    // then fails.
    res.Given[p.Name] = it != args.end();
    Convert(p, it != args.end() ? it->second : kNone, &res);
  }
  return res;
}

std::vector<std::string> Parser::Routes() const {
  if (path_.empty()) return {"/"};
  return {path_, path_ + "/"};
}

void Parser::ServeHTTP(http::Response& w, http::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(501);
  w.Write("not implemented");
}

}  // namespace ruta

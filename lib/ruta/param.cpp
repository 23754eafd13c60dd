/*
 * Builds Param entries and value checks. Arg and its shorthands return a new Param, while Required
 * and WithDefault take one by value and return the changed copy, so they wrap a builder, as in
 * Required(TextArg(...)). PageCheck and LimitCheck share IntegerCheck, whose rejection texts use
 * the %v text from FormatV.
 */
#include "ruta/param.h"

#include "ruta/go_format.h"

namespace ruta {

Param PurposeEntry(std::string memo) {
  Param p;
  p.Memo = std::move(memo);
  return p;
}

Param HelpParam() {
  Param p;
  p.Name = "help";
  p.Type = "bool";
  p.Default = false;
  return p;
}

Param Arg(std::string name, std::string type, std::string memo, std::string methods) {
  Param p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  p.Methods = std::move(methods);
  p.Memo = std::move(memo);
  return p;
}

Param TextArg(std::string name, std::string memo, std::string methods) {
  return Arg(std::move(name), "string", std::move(memo), std::move(methods));
}

Param Required(Param p) {
  p.Required = true;
  return p;
}

Param WithDefault(Param p, DefaultValue value) {
  p.Default = std::move(value);
  return p;
}

namespace {

// Builds a check on integer values; any other kind of value is rejected as well.
Validator IntegerCheck(std::string rule, bool (*accepts)(int64_t), std::string (*rejected)(const std::string&)) {
  // With no value the check returns the rule text, and an int64 that accepts passes with nullopt.
  // Anything else (a double, a string or an int64 out of range) gets the rejected text, e.g.
  // LimitCheck on 101 puts "101" into its message.
  return [rule = std::move(rule), accepts, rejected](const std::optional<Converted>& v) -> std::optional<std::string> {
    if (!v) return rule;
    if (const auto* i = std::get_if<int64_t>(&*v); i && accepts(*i)) return std::nullopt;
    return rejected(FormatV(*v));
  };
}

}  // namespace

Validator PageCheck() {
  return IntegerCheck(
      "最小为1的整数", [](int64_t n) { return n > 0; },
      [](const std::string& v) { return "'" + v + "'不是合法的页码（必须是大于0的整数）"; });
}

Validator LimitCheck() {
  return IntegerCheck(
      "1~100之间的整数", [](int64_t n) { return n >= 1 && n <= 100; },
      [](const std::string& v) { return "最多返回条数（" + v + "）不合法，必须在1~100之间"; });
}

std::string GoTypeName(const DefaultValue& v) {
  static const char* const kNames[] = {"<nil>", "int", "int64", "float32", "float64", "bool", "[]uint8", "string"};
  // The assert only matches the count; the names must still follow the order of DefaultValue's
  // alternatives, since index() picks them.
  static_assert(std::variant_size_v<DefaultValue> == std::size(kNames));
  return kNames[v.index()];
}

std::string FormatV(const Converted& v) {
  struct Visitor {
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return internal::FormatFloatV(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Bytes& b) const {
      std::string out = "[";
      for (size_t i = 0; i < b.data.size(); ++i) {
        if (i > 0) out.push_back(' ');
        // Each byte is written as an unsigned decimal, so "ab" gives "[97 98]" and a byte 0xff
        // gives 255, not -1.
        out += std::to_string(static_cast<unsigned char>(b.data[i]));
      }
      return out + "]";
    }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace ruta

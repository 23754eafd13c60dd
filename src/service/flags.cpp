/*
 * Turns the argument list into a CommandLine. ParseFlags walks the arguments left to right, strips
 * one or two dashes, splits off an inline =value and dispatches on the name, while Usage builds
 * the help text that every help and error outcome carries. Only conf, version, h and help are
 * known. The first argument that is not a flag ends parsing and leaves the rest unread.
 */
#include "service/flags.h"

namespace service {

namespace {
std::string Usage(const std::string& prog) {
  return "Usage of " + prog +
         ":\n"
         "  -conf string\n"
         "    \tconfiguration file\n"
         "  -version\n"
         "    \tshow version info\n";
}

// Only these six spellings per value are accepted; on anything else *v is left as it was and the
// caller reports a parse error.
bool ParseBool(const std::string& s, bool* v) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *v = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *v = false;
    return true;
  }
  return false;
}
}  // namespace

FlagOutcome ParseFlags(const std::vector<std::string>& args, const std::string& prog, CommandLine* out) {
  auto fail = [&](const std::string& msg) { return FlagOutcome{FlagOutcome::kError, msg + "\n" + Usage(prog)}; };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag (or a lone "-") ends the flags
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" terminates
    std::string name = a.substr(dashes);
    // A third dash (---conf) or a name that starts with = (-=x) is malformed syntax, not an
    // unknown flag.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") return FlagOutcome{FlagOutcome::kHelp, Usage(prog)};
    if (name == "version") {
      // A bare -version means true and never takes the next argument, so "-version false" sets
      // true and then stops at "false" as a non-flag.
      bool v = true;
      if (has_value && !ParseBool(value, &v))
        return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      out->version = v;
    } else if (name == "conf") {
      if (!has_value) {
        // A trailing -conf has nothing to take, but an empty next argument is taken as an empty
        // conf.
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      out->conf = value;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  return FlagOutcome{};
}

}  // namespace service

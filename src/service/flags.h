// Command-line parsing with the conventions of Go's flag package: -name value, --name value,
// -name=value, bool flags take no separate value, "--" ends the flags, parsing stops at the
// first non-flag argument, -h/-help print the flag list.
#pragma once

#include <string>
#include <vector>

namespace service {

struct CommandLine {
  std::string conf;
  bool version = false;
};

struct FlagOutcome {
  enum Kind { kRun, kHelp, kError } kind = kRun;
  std::string message;  // for kHelp and kError: what to print on standard error
};

// Parses argv (without the program name). prog names the program in the usage text.
FlagOutcome ParseFlags(const std::vector<std::string>& args, const std::string& prog, CommandLine* out);

}  // namespace service

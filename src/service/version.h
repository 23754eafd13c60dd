// Build-time identity of the program.
#pragma once

#include <string>

namespace service {

extern const char kRevisionCount[];
extern const char kCommitHash[];

// "V<revision count>.<short commit hash>/main".
inline std::string VersionLine() { return std::string("V") + kRevisionCount + "." + kCommitHash + "/main"; }

}  // namespace service

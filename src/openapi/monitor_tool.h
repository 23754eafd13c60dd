// Running the outside monitor tool after the monitor settings were saved.
#pragma once

#include <string>
#include <vector>

namespace openapi {

// Where the monitor tool lies.
inline constexpr char kMonitorTool[] = "/usr/local/bin/taral";
// Environment variable that names another program in its place (tests, other layouts).
inline constexpr char kMonitorToolEnv[] = "RANVEL_MONITOR_TOOL";

// kMonitorTool, or the program named by RANVEL_MONITOR_TOOL when that is set and not empty.
std::string MonitorToolPath();

struct ProgramRun {
  bool ran = false;    // the program was started and ended
  int exit_code = -1;  // its exit status; -1 when it did not run or was killed by a signal
  std::string output;  // everything it wrote to standard output and standard error, interleaved
  std::string error;   // why it did not run or did not end well; empty when it exited 0
};

// Runs path with args (no shell: argv[0] is path, then args) and waits for it to end,
// collecting its standard output and standard error through one pipe. Its standard input is
// /dev/null; it inherits the environment and the working directory but no descriptor above
// 2. There is no time limit: the call returns when the program has ended and closed its
// output. Never throws for the program's failures; they are in the result.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args);

}  // namespace openapi

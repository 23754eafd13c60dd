// Running the outside monitor tool after the monitor settings were saved.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace openapi {

// Where the monitor tool lies.
inline constexpr char kMonitorTool[] = "/usr/local/bin/taral";
// Environment variable that names another program in its place (tests, other layouts).
inline constexpr char kMonitorToolEnv[] = "RANVEL_MONITOR_TOOL";

// kMonitorTool, or the program named by RANVEL_MONITOR_TOOL when that is set and not empty.
std::string MonitorToolPath();

// The bounds a run is held to. A program that outlives time_limit, or writes more than
// max_output bytes, is killed together with every process of its process group.
struct RunLimits {
  std::chrono::milliseconds time_limit{30000};
  size_t max_output = size_t{64} << 10;
};

// Why a run was cut short.
enum class RunKill { kNone, kTimeLimit, kOutputCap };

struct ProgramRun {
  bool ran = false;    // the program was started and ended (by itself or killed)
  int exit_code = -1;  // its exit status; -1 when it did not run or was killed by a signal
  std::string output;  // what it wrote to standard output and standard error, interleaved,
                       // at most RunLimits::max_output bytes
  std::string error;   // why it did not run or did not end well; empty when it exited 0
  RunKill killed = RunKill::kNone;
};

// Runs path with args (no shell: argv[0] is path, then args) in a process group of its own and
// waits for it to end, collecting its standard output and standard error through one pipe. Its
// standard input is /dev/null; it inherits the environment and the working directory but no
// descriptor above 2. When the program is still running at limits.time_limit, or its output
// passes limits.max_output, the whole process group gets SIGKILL (so helpers it started go
// too), the output read so far (capped) is kept and killed says which bound was hit. The call
// then returns without waiting for a descendant that left the group to close the pipe. Never
// throws for the program's failures; they are in the result. Blocks the calling thread for at
// most about time_limit.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args, const RunLimits& limits = {});

// The text the settings reply and the log give for a killed run ("" for kNone).
std::string KillText(const ProgramRun& run, const RunLimits& limits);

}  // namespace openapi

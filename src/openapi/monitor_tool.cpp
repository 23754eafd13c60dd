/*
 * Finds the monitor program and runs a program as a child held to a time bound and an output
 * bound. RunProgram builds argv before fork and opens two close-on-exec pipes. One pipe carries
 * the child's standard output and error; the other carries only an errno when exec fails, so EOF
 * on it means exec succeeded. The parent polls the output pipe until EOF, the deadline or the byte
 * cap, kills the child's process group on a bound, reaps the child and turns its status into a
 * ProgramRun. KillText words the bound that was hit.
 */
#include "openapi/monitor_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace openapi {

std::string MonitorToolPath() {
  const char* env = std::getenv(kMonitorToolEnv);
  return env && *env ? std::string(env) : std::string(kMonitorTool);
}

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args, const RunLimits& limits) {
  ProgramRun run;
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> store;
  store.push_back(path);
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into store, which must outlive execv; the trailing nullptr ends the list as execv
  // needs.
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2];  // the program's standard output and error
  int rep[2];  // exec failure report: EOF means the exec happened
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.error = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  if (::pipe2(rep, O_CLOEXEC) != 0) {
    run.error = std::string("pipe: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    run.error = std::string("fork: ") + std::strerror(errno);
    for (int fd : {out[0], out[1], rep[0], rep[1]}) ::close(fd);
    return run;
  }
  if (pid == 0) {
    // A group of its own, so a kill reaches whatever the program starts.
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2 drops close-on-exec on 0, 1 and 2, so only these survive exec. A failure here exits 127
    // without writing the report, so the parent takes it as an exec that happened and reports exit
    // status 127.
    if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) ::_exit(127);
    // The report pipe goes to 3 (close-on-exec); everything above it is closed.
    if (rep[1] != 3 && ::dup3(rep[1], 3, O_CLOEXEC) < 0) ::_exit(127);
    ::close_range(4, ~0U, 0);
    ::execv(argv[0], argv.data());
    // errno is saved before write can change it. Descriptor 3 is still open only because exec
    // failed.
    int err = errno;
    ssize_t n = ::write(3, &err, sizeof err);
    (void)n;
    ::_exit(127);
  }
  // Also from this side, so the group exists before any kill below, whichever runs first.
  ::setpgid(pid, pid);
  ::close(out[1]);
  ::close(rep[1]);

  int child_err = 0;
  ssize_t n;
  do {
    // This blocks until descriptor 3 in the child is closed by a successful exec (n is 0) or
    // carries its errno (n > 0). The parent's own write end was closed just above, or this read
    // would never see EOF.
    n = ::read(rep[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(rep[0]);
  bool exec_failed = n > 0;

  const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
  char buf[4096];
  size_t total = 0;
  while (!exec_failed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.killed = RunKill::kTimeLimit;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // The wait is capped at a minute, and one ms is added so that a remainder cut down to whole ms
    // does not wake just before the deadline. With 300 ms left, poll waits 301 ms.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // EOF comes only once every holder of the write end, descendants included, has closed it.
    if (got <= 0) break;
    total += static_cast<size_t>(got);
    if (run.output.size() < limits.max_output)
      run.output.append(buf, std::min(static_cast<size_t>(got), limits.max_output - run.output.size()));
    // total counts every byte while output keeps only the first max_output. With a cap of 1000,
    // exactly 1000 bytes end normally, and 1001 bytes kill the run with 1000 kept.
    if (total > limits.max_output) {
      run.killed = RunKill::kOutputCap;
      break;
    }
  }
  if (run.killed != RunKill::kNone) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case the group could not be made
  }
  ::close(out[0]);

  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);

  if (exec_failed) {
    run.error = "exec " + path + ": " + std::strerror(child_err);
    run.output.clear();
    return run;
  }
  if (w < 0) {
    run.error = std::string("wait: ") + std::strerror(errno);
    return run;
  }
  run.ran = true;
  if (run.killed != RunKill::kNone) {
    run.error = "killed: " + KillText(run, limits);
    return run;
  }
  if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
    if (run.exit_code != 0) run.error = "exit status " + std::to_string(run.exit_code);
  } else if (WIFSIGNALED(status)) {
    run.error = "signal: " + std::string(::strsignal(WTERMSIG(status)));
  }
  return run;
}

std::string KillText(const ProgramRun& run, const RunLimits& limits) {
  switch (run.killed) {
    case RunKill::kNone:
      return "";
    case RunKill::kTimeLimit:
      // Whole seconds are written in s, anything else in ms: 30000 gives "30 s" and 300 gives "300
      // ms".
      return "still running after " + (limits.time_limit.count() % 1000 == 0
                                              ? std::to_string(limits.time_limit.count() / 1000) + " s"
                                              : std::to_string(limits.time_limit.count()) + " ms");
    case RunKill::kOutputCap:
      return "output over " + std::to_string(limits.max_output) + " bytes";
  }
  return "";
}

}  // namespace openapi

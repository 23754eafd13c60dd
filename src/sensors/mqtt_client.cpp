/*
 * Launches the MQTT client program as a child process and keeps it in step with a gate.
 * StartMqttClient checks the script, resolves the interpreter, and builds argv and a rewritten
 * environment before fork. It then learns through a close-on-exec pipe whether execve succeeded.
 * MqttClientKeeper::Sync first notes and reaps a child that exited by itself, then starts or stops
 * the child only when the gate differs from the value it last saw; Stop escalates from SIGTERM to
 * SIGKILL and waits for the child. Watch repeats Sync on an injected sleeper, and pid_ is the
 * state other threads read.
 */
#include "sensors/mqtt_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kelog/kelog.h"

// The service's own environment, copied entry by entry into the child's apart from the variables
// this launcher sets.
extern char** environ;

namespace sensors {

namespace {

// True only for an existing regular file this process may execute, so directories and missing
// paths fail.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The interpreter's path as execvp would find it; "" when there is none.
std::string FindInPath(const std::string& name) {
  // A name containing a slash is used as a path and never searched for. Otherwise an unset PATH
  // falls back to a default list, and an empty entry stands for the current directory.
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : "";
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // Using start <= size lets a trailing ':' yield one last empty entry, read as "."; e.g. "/bin:"
  // tries /bin/name, then ./name.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string cand = (dir.empty() ? "." : dir) + "/" + name;
    if (IsExecutableFile(cand)) return cand;
    start = end + 1;
  }
  return "";
}

// How a child ended, from its waitpid status.
std::string HowEnded(int status) {
  // For example, a child killed by SIGKILL gives "signal 9".
  return WIFEXITED(status)     ? "exit status " + std::to_string(WEXITSTATUS(status))
         : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                               : "status " + std::to_string(status);
}

// Retries a waitpid interrupted by a signal, so EINTR is never taken for a failure to reap.
pid_t WaitPid(pid_t pid, int* status, int flags) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, flags);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

MqttClientStart StartMqttClient(const MqttClientSpec& spec) {
  MqttClientStart out;
  struct stat st;
  // Both checks run before any fork, so a missing script or interpreter leaves no child behind; a
  // directory given as script fails here too.
  if (::stat(spec.script.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.error = "mqtt client script " + spec.script + " not found";
    return out;
  }
  std::string exe = FindInPath(spec.interpreter);
  if (exe.empty()) {
    out.error = "interpreter " + spec.interpreter + " not found in PATH";
    return out;
  }

  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> env_store;
  const std::string url_prefix = std::string(kMqttUrlEnv) + "=";
  const std::string dir_prefix = std::string(kSensorDirEnv) + "=";
  const std::string id_prefix = std::string(kMqttClientIdEnv) + "=";
  // Inherited URL and directory values are always dropped and replaced, so each appears once. An
  // inherited client id is dropped only when a configured one replaces it; otherwise it passes
  // through unchanged.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with(url_prefix) || kv.starts_with(dir_prefix)) continue;
    if (!spec.client_id.empty() && kv.starts_with(id_prefix)) continue;
    env_store.emplace_back(kv);
  }
  env_store.push_back(url_prefix + spec.mqtt_url);
  env_store.push_back(dir_prefix + spec.sensor_dir);
  if (!spec.client_id.empty()) env_store.push_back(id_prefix + spec.client_id);
  std::vector<char*> envp;
  // envp and argv point into env_store, arg0 and arg1, which stay alive across the fork, so the
  // child can use them without allocating.
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = spec.interpreter, arg1 = spec.script;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  // The exec outcome comes back through a close-on-exec pipe: EOF means the exec happened.
  int fds[2];
  // Both ends are close-on-exec. A successful execve closes the write end and the parent's read
  // sees EOF; a failed one first writes its errno.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.error = std::string("pipe: ") + std::strerror(errno);
    return out;
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    out.error = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal only covers a parent that dies after prctl; a changed parent pid means it
    // died earlier, so the child leaves at once.
    if (::getppid() != parent) ::_exit(127);  // the service is already gone
    ::close(fds[0]);
    int wfd = fds[1];
    // dup3 keeps close-on-exec on descriptor 3, then close_range drops 4 and above. The program
    // therefore starts with only 0-2, since exec also closes 3.
    if (wfd != 3) {
      // Keep the report pipe just above the standard descriptors, close everything else.
      if (::dup3(wfd, 3, O_CLOEXEC) < 0) ::_exit(127);
      wfd = 3;
    }
    ::close_range(4, ~0U, 0);
    ::execve(exe.c_str(), argv, envp.data());
    // Reached only when execve failed: errno is handed to the parent and the child exits with
    // status 127.
    int err = errno;
    ssize_t n = ::write(wfd, &err, sizeof err);
    (void)n;
    ::_exit(127);
  }
  ::close(fds[1]);
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  // n > 0 means the child reported an errno, so it is reaped here and the error returned. n == 0
  // (EOF) means exec succeeded, and the caller now owns the pid.
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    out.error = "exec " + exe + ": " + std::strerror(child_err);
    return out;
  }
  out.pid = pid;
  return out;
}

void MqttClientKeeper::Sync(bool open) {
  // A non-blocking poll: a returned pid or an error marks the child gone and clears pid_. open_
  // stays as it was, so a self-exited child is not restarted until the gate closes and opens
  // again.
  pid_t pid = Pid();
  if (pid > 0) {
    int status = 0;
    pid_t r = WaitPid(pid, &status, WNOHANG);
    if (r != 0) {
      std::string how = r < 0 ? std::string("unknown: ") + std::strerror(errno) : HowEnded(status);
      kelog::Log("mqtt client exited ({{how}}); no further sensor messages arrive until restart",
                 {"how", how, "pid", static_cast<int64_t>(pid)});
      pid_.store(-1, std::memory_order_relaxed);
    }
  }
  // An unchanged gate does nothing more; e.g. Sync(true) twice keeps a single child.
  if (open == open_) return;
  open_ = open;
  if (!open) {
    Stop();
    return;
  }
  // When the start fails, pid_ stays -1 while open_ is already true, so no retry happens until the
  // gate closes and reopens.
  MqttClientStart started = StartMqttClient(spec_);
  if (started.pid > 0) {
    pid_.store(started.pid, std::memory_order_relaxed);
    kelog::Log("start mqtt client", {"pid", static_cast<int64_t>(started.pid), "script", spec_.script});
  } else {
    kelog::Log("mqtt client not started: {{err}}; sensor files are still read from {{dir}}",
               {"err", started.error, "dir", spec_.sensor_dir});
  }
}

void MqttClientKeeper::Stop() {
  const pid_t pid = Pid();
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  pid_t r = 0;
  // A real child on the real clock: it has this long to leave its broker connection.
  const auto until = std::chrono::steady_clock::now() + kMqttClientStopWait;
  // Polls every 20 ms until the child is reaped or kMqttClientStopWait has passed. After that,
  // SIGKILL and a blocking wait.
  while ((r = WaitPid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (r == 0) {
    ::kill(pid, SIGKILL);
    r = WaitPid(pid, &status, 0);
  }
  pid_.store(-1, std::memory_order_relaxed);
  kelog::Log("mqtt client stopped ({{how}}): this instance no longer runs the sensor files",
             {"how", r < 0 ? std::string("unknown: ") + std::strerror(errno) : HowEnded(status),
              "pid", static_cast<int64_t>(pid)});
}

void MqttClientKeeper::Watch(const std::function<bool()>& gate, std::chrono::milliseconds every,
                             sys::Sleeper& sleeper, const std::function<bool()>& keep_going) {
  // keep_going is checked before each round and every round ends with one sleep, so N rounds make
  // N sleeps.
  while (keep_going()) {
    Sync(!gate || gate());
    sleeper.Sleep(every);
  }
}

}  // namespace sensors

#include "fault/mariadb_instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sys/crypto.h"

namespace fault {

namespace fs = std::filesystem;

namespace {

constexpr int kPort = 3306;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ServerBinary() {
  for (const char* b : {"/usr/sbin/mariadbd", "/usr/sbin/mysqld"})
    if (::access(b, X_OK) == 0) return b;
  throw std::runtime_error("mariadb-server is not installed (run scripts/deps)");
}

std::string OsUser() {
  const passwd* pw = ::getpwuid(::getuid());
  if (!pw) throw std::runtime_error("no passwd entry for the current user");
  return pw->pw_name;
}

// Forks and execs argv with stdout and stderr appended to log, TMPDIR set to tmpdir; returns
// the pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log, const std::string& tmpdir) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setsid();
    // The server goes with the suite, also when the suite is killed (a CTest time-out), so no
    // orphan keeps the address and the data directory.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) _exit(127);
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    ::execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int Run(const std::vector<std::string>& argv, const std::string& log, const std::string& tmpdir) {
  pid_t pid = Spawn(argv, log, tmpdir);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True when host:port can be bound, that is nobody listens there.
bool PortFree(const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A loopback address whose port 3306 is free; random so that two fault suites running at
// once (several worktrees on one machine) do not meet.
std::string PickHost() {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> part(2, 250);
  for (int i = 0; i < 50; ++i) {
    std::string h = "127." + std::to_string(part(gen)) + "." + std::to_string(part(gen)) + "." +
                    std::to_string(part(gen));
    if (PortFree(h)) return h;
  }
  throw std::runtime_error("no free loopback address for the fault suite's MariaDB");
}

}  // namespace

MariaDbInstance::MariaDbInstance() {
  dir_ = (fs::temp_directory_path() / ("ranvel_fault_db_" + sys::RandomHex(4))).string();
  // The server's temporary files stay in a directory of its own, for the installation too:
  // the TMPDIR a test sets (and later removes) or the caller's never reaches the server.
  fs::create_directories(Tmp());
  host_ = PickHost();
  pass_ = "fp" + sys::RandomHex(8);
  int rc = Run({"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + dir_ + "/data", "--tmpdir=" + Tmp(),
                "--user=" + OsUser(), "--auth-root-authentication-method=socket", "--skip-test-db"},
               dir_ + "/install.log", Tmp());
  if (rc != 0) throw std::runtime_error("mariadb-install-db failed: " + ReadAll(dir_ + "/install.log"));
  Start();
  // Any client address: the binary's connections come from the loopback, whatever source the
  // kernel picks for this destination.
  RunSql("CREATE USER IF NOT EXISTS '" + user_ + "'@'%' IDENTIFIED BY '" + pass_ + "';" +
         "GRANT ALL PRIVILEGES ON *.* TO '" + user_ + "'@'%' WITH GRANT OPTION; FLUSH PRIVILEGES;");
}

MariaDbInstance::~MariaDbInstance() {
  try {
    Stop();
  } catch (const std::exception&) {
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void MariaDbInstance::Start() {
  if (pid_ > 0) return;
  // --tmpdir and TMPDIR: the server's temporary tables stay in its own directory, whatever
  // TMPDIR a test has set (and later removed) when it restarts the server.
  pid_ = Spawn({ServerBinary(), "--no-defaults", "--datadir=" + dir_ + "/data", "--socket=" + dir_ + "/mysqld.sock",
                "--pid-file=" + dir_ + "/mysqld.pid", "--tmpdir=" + Tmp(), "--port=" + std::to_string(kPort), "--bind-address=" + host_,
                "--user=" + OsUser(), "--skip-name-resolve", "--log-error=" + dir_ + "/error.log",
                "--character-set-server=utf8mb4", "--collation-server=utf8mb4_unicode_520_ci",
                "--innodb-buffer-pool-size=64M", "--innodb-flush-log-at-trx-commit=2", "--max-connections=300",
                "--default-time-zone=SYSTEM", "--skip-log-bin"},
               dir_ + "/server.out", Tmp());
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < end) {
    if (Answers()) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("mariadbd exited at start: " + ReadAll(dir_ + "/error.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw std::runtime_error("mariadbd did not answer within 90 s: " + ReadAll(dir_ + "/error.log"));
}

void MariaDbInstance::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pid_ = -1;
}

void MariaDbInstance::ExportEnvironment() const {
  ::setenv("RANVEL_DB_HOST", host_.c_str(), 1);
  ::setenv("RANVEL_DB_PORT", std::to_string(kPort).c_str(), 1);
  ::setenv("RANVEL_DB_USER", user_.c_str(), 1);
  ::setenv("RANVEL_DB_PASS", pass_.c_str(), 1);
}

bool MariaDbInstance::Answers() const {
  std::string log = dir_ + "/ping.log";
  bool ok = Run({"/usr/bin/mariadb-admin", "--no-defaults", "--socket=" + dir_ + "/mysqld.sock", "-uroot",
                 "--connect-timeout=2", "ping"},
                log, Tmp()) == 0;
  std::error_code ec;
  fs::remove(log, ec);
  return ok;
}

void MariaDbInstance::RunSql(const std::string& sql) const {
  std::string file = dir_ + "/setup.sql";
  std::ofstream(file) << sql << "\n";
  std::string log = dir_ + "/setup.log";
  int rc = Run({"/bin/sh", "-c",
                "exec /usr/bin/mariadb --no-defaults --socket='" + dir_ + "/mysqld.sock' -uroot < '" + file + "'"},
               log, Tmp());
  if (rc != 0) throw std::runtime_error("setting up the fault suite's MariaDB failed: " + ReadAll(log));
}

}  // namespace fault

/*
 * Runs the binary under test as child processes and talks HTTP to it over loopback. Spawn forks
 * with stdout and stderr sent to files, and WaitFor polls waitpid; RunBinary combines the two for
 * one-off runs. Service builds a scratch database, a directory tree and a YAML configuration, then
 * StartOne spawns the binary and watches its stdout for the listening line, moving to another port
 * when the chosen one was taken. A Service with a peer shares the peer's tree, database and keys.
 * In cluster mode the first Service owns a twin peer, which Start configures from the first's file
 * and which Request alternates with.
 */
#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "sqlet/sqlet.h"
#include "support/testdb.h"
#include "sys/crypto.h"
#include "sys/file.h"

namespace e2e {

namespace fs = std::filesystem;

// Both come from preprocessor definitions, so the paths are fixed when the tests are built.
std::string SourceDir() { return RANVEL_SOURCE_DIR; }
std::string BinaryPath() { return RANVEL_BINARY; }

// Parses with an error code instead of exceptions, so a non-JSON body becomes one runtime_error
// that carries the whole body into the failure output.
boost::json::value Reply::Json() const {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) throw std::runtime_error("reply is not JSON: " + body);
  return v;
}

namespace {

// A file that cannot be opened inserts nothing, so reading output or a log before it exists yields
// an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts the binary with stdout/stderr into files; returns the pid.
// The files are emptied before this returns, not later in the child: a caller that waits for a
// line in them must never read the previous run's output.
int Spawn(const std::vector<std::string>& args, const std::string& dir, const std::string& out,
          const std::string& err) {
  // All three descriptors are close-on-exec; the child's dup2 copies onto 0, 1 and 2 do not carry
  // that flag, so only the standard streams survive execv.
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (o < 0 || e < 0 || in < 0) {
    // errno is saved before close can overwrite it.
    const int code = errno;
    for (int fd : {o, e, in})
      if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot open the output files " + out + ", " + err + ": " + std::strerror(code));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {o, e, in}) ::close(fd);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // In the child, a failed chdir or execv ends with _exit(127), which skips the parent's atexit
    // handlers and stream flushes; the parent then sees exit code 127.
    if (::chdir(dir.c_str()) != 0) _exit(127);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv;
    std::string bin = BinaryPath();
    argv.push_back(bin.data());
    // execv takes non-const char pointers, so the arguments are copied into strings the child owns
    // and pointed into.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::execv(bin.c_str(), argv.data());
    _exit(127);
  }
  // The parent closes its copies at once; the child keeps the files open through its own
  // descriptors.
  for (int fd : {o, e, in}) ::close(fd);
  return pid;
}

// Waits for the child; -1 when it is still running after timeout.
int WaitFor(int pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A death by signal is reported as 128 plus the signal, as shells do: SIGKILL (9) gives 137.
    // Any value other than -1 therefore means the child has been reaped.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // With a zero timeout this amounts to a single poll, which StartOne and Request use as a
    // probe.
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

RunResult RunBinary(const std::vector<std::string>& args, const std::string& dir, std::chrono::seconds timeout) {
  // Random suffixes keep two runs in the same directory from sharing output files.
  std::string out = dir + "/run.out." + sys::RandomHex(3), err = dir + "/run.err." + sys::RandomHex(3);
  int pid = Spawn(args, dir, out, err);
  RunResult r;
  r.exit_code = WaitFor(pid, timeout);
  // On timeout the child is killed and reaped so no zombie is left, and exit_code stays -1; the
  // output written so far is still returned.
  if (r.exit_code == -1) {
    ::kill(pid, SIGKILL);
    WaitFor(pid, std::chrono::seconds(10));
  }
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  // The output files are removed whatever the result, so they do not stay in dir.
  fs::remove(out);
  fs::remove(err);
  return r;
}

namespace {

// True when 127.0.0.1:port can be bound now (nothing listens or is connected from it).
bool Bindable(int port) {
  // The socket is closed right after bind, so the port is known to be free only at this moment. A
  // failing socket() counts as not bindable.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The first port of the kernel's ephemeral range (32768 when it cannot be read).
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // A value that fails to parse, or is 1024 or below, falls back to 32768.
  return in >> low && low > 1024 ? low : 32768;
}

}  // namespace

int FreePort() {
  // Below the ephemeral range: a port handed out by bind(0) is also what the kernel gives the
  // next outgoing connection (to MariaDB, to a fake partner), so between this check and the
  // binary's listen() any client socket could take it. Below the range only another test's
  // listener can, and StartOne retries that.
  int low = EphemeralLow();
  // Random picks happen only when the ephemeral range starts above 12000, which leaves at least
  // 2000 candidates from 10000 up to low-1. For example, with low 32768 the modulus is 22768, so
  // ports run from 10000 to 32767.
  if (low > 12000) {
    for (int i = 0; i < 200; ++i) {
      int port = 10000 + static_cast<int>(std::stoul(sys::RandomHex(3), nullptr, 16) % static_cast<unsigned>(low - 10000));
      if (Bindable(port)) return port;
    }
  }
  // This fallback runs after 200 misses or when the range starts low: the kernel picks a port
  // through bind to port 0, and getsockname reads it back.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

Reply RawRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                 const http::Headers& headers) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A 30-second receive timeout bounds each recv, so a binary that stops answering ends the read
  // loop instead of hanging the test.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed: " + std::strerror(err));
  }
  // Connection: close makes the server end the stream after one reply, which lets the read loop
  // below treat EOF as the end of the reply.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers.All()) req += k + ": " + v + "\r\n";
  // A Content-Length header is sent for any non-empty body, and for POST, PUT and PATCH it is sent
  // as 0 even when the body is empty.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  size_t off = 0;
  while (off < req.size()) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    // A send error stops sending; whatever reply arrives is still read and parsed.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  Reply r;
  size_t head_end = raw.find("\r\n\r\n");
  // A reply with no blank line ending its head is rejected, with the raw bytes in the message.
  if (head_end == std::string::npos) throw std::runtime_error("no HTTP reply: " + raw);
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // The status code is taken at the fixed offset 9: "HTTP/1.1 200 OK" gives substr(9,3) = "200". A
  // line shorter than 12 characters cannot hold one.
  if (line.size() < 12) throw std::runtime_error("bad status line: " + line);
  r.status = std::stoi(line.substr(9, 3));
  // Header lines lose a trailing CR and the spaces after the colon; lines without a colon are
  // skipped.
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t c = line.find(':');
    if (c == std::string::npos) continue;
    std::string v = line.substr(c + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.header.Add(line.substr(0, c), v);
  }
  // The body is everything after the blank line, taken as sent.
  r.body = raw.substr(head_end + 4);
  return r;
}

std::vector<std::string> ClusterHosts() {
  // Cluster mode needs both variables; with either one unset the list is empty.
  const char* hosts = std::getenv("RANVEL_E2E_CLUSTER");
  const char* db = std::getenv("RANVEL_DB_HOST");
  std::vector<std::string> out;
  if (!hosts || !db) return out;
  std::stringstream in(hosts);
  // Empty items from doubled or trailing commas are dropped.
  for (std::string h; std::getline(in, h, ',');)
    if (!h.empty()) out.push_back(h);
  // A suite that points the harness at a server of its own runs single instances.
  if (out.size() < 2 || out[0] != db) out.clear();
  return out;
}

Service::Service() : Service(Options{}) {}

Service::Service(Options opts) : opts_(std::move(opts)) {
  std::map<std::string, std::string> keys;
  // A peer copies the peer's tree, database name, account and keys, and creates only its own
  // subdirectory for logs and output. It owns no ScratchDb, so db_ stays null.
  if (opts_.peer) {
    dir_ = opts_.peer->dir_;
    own_ = dir_ + "/peer-" + sys::RandomHex(4);
    fs::create_directories(own_ + "/logs");
    db_name_ = opts_.peer->db_name_;
    user_ = opts_.peer->user_;
    pass_ = opts_.peer->pass_;
    keys = opts_.peer->keys_;
  } else {
    // A first service gets a fresh directory under the system temp path, the consoles' index
    // pages, a scratch database loaded with the upstream fixture, and a random password for the
    // login account.
    dir_ = (fs::temp_directory_path() / ("ranvel_e2e_" + sys::RandomHex(5))).string();
    own_ = dir_;
    for (const char* d : {"web", "admin", "media", "download", "torv", "dfs", "dst", "cache", "logs"})
      fs::create_directories(dir_ + "/" + d);
    std::ofstream(dir_ + "/web/index.html") << "<!doctype html><title>user console</title>";
    std::ofstream(dir_ + "/admin/index.html") << "<!doctype html><title>admin console</title>";
    db_ = std::make_unique<testdb::ScratchDb>("e2e");
    db_name_ = db_->name();
    pool_ = db_->Dsn().Connect();
    ExecFile(SourceDir() + "/tests/fixtures/upstream.sql");
    pass_ = "pw-" + sys::RandomHex(6);
    sqlet::DSN dsn = db_->Dsn();
    keys = {
        {"db_host", dsn.host.empty() ? "127.0.0.1" : dsn.host},
        {"db_user", dsn.user},
        {"db_pass", dsn.pass},
        {"db_name", db_->name()},
        {"mediapath", dir_ + "/media"},
        {"downloadpath", dir_ + "/download"},
        {"torv_path", dir_ + "/torv"},
        {"fserve_path", dir_ + "/dfs"},
        {"fserve_dst_path", dir_ + "/dst"},
        {"fserve_cache_path", dir_ + "/cache"},
        {"sensorpath", dir_},
        {"fserve_addr", "http://127.0.0.1:9/"},
        {"torv_host", "http://127.0.0.1:9"},
    };
  }
  // Every service, peer or not, gets its own port, written as the "port" key.
  port_ = FreePort();
  keys["port"] = std::to_string(port_);
  // addr is the address clients use (links carry it): a peer keeps the first's, as instances
  // behind one reverse proxy share the proxy's.
  if (!opts_.peer) keys["addr"] = "127.0.0.1:" + std::to_string(port_);
  // Overrides are applied last, so they win over both the harness's values and a peer's.
  for (const auto& [k, v] : opts_.overrides) keys[k] = v;
  keys_ = keys;
  // A peer's pool is built from the root service's DSN, found by following peer links to the one
  // that owns the ScratchDb. Its host is replaced by this service's db_host, so Db() reaches the
  // database through the same host as this binary.
  if (opts_.peer) {
    const Service* root = opts_.peer;
    while (root->opts_.peer) root = root->opts_.peer;
    sqlet::DSN dsn = root->db_->Dsn();
    dsn.host = keys["db_host"];
    pool_ = dsn.Connect();
  }
  std::ostringstream y;
  // std::map writes the keys sorted, each as a quoted scalar. The sections after them are fixed,
  // and extra_yaml is appended last.
  for (const auto& [k, v] : keys) y << k << ": \"" << v << "\"\n";
  y << "logging:\n  path: " << own_ << "/logs\n";
  y << "gui:\n  users_path: " << dir_ << "/web\n  admin_path: " << dir_ << "/admin\n";
  y << "dlogin:\n  user: " << user_ << "\n  name: 护林员\n  pass: " << pass_ << "\n";
  y << "outbound:\n  allow_private: " << (opts_.allow_private ? "true" : "false") << "\n";
  y << opts_.extra_yaml;
  // Beside the shared tree's configuration (what the binary keeps next to its configuration
  // file is the installation's, shared by its instances), under a name of its own.
  config_path_ = opts_.peer ? dir_ + "/ranvel-" + own_.substr(own_.rfind('/') + 1) + ".yaml" : dir_ + "/ranvel.yaml";
  std::ofstream(config_path_) << y.str();
  std::vector<std::string> cluster = ClusterHosts();
  // A twin is made only for a service without a peer, with twin set, in cluster mode. It is an
  // unstarted peer of this one that copies the dump and outbound options and takes the cluster's
  // second host as its db_host.
  if (!opts_.peer && opts_.twin && !cluster.empty()) {
    Options twin;
    twin.peer = this;
    twin.start = false;
    twin.dump_limit = opts_.dump_limit;
    twin.extra_yaml = opts_.extra_yaml;
    twin.allow_private = opts_.allow_private;
    twin.overrides["db_host"] = cluster[1];
    twin_ = std::make_unique<Service>(twin);
  }
  // The twin exists before Start, so Start can configure and launch it after the first.
  if (opts_.start) Start();
}

Service::~Service() {
  // The twin goes first, so its binary is stopped and its own failure dump is printed before this
  // one's.
  twin_.reset();
  Stop();
  // current_test_info is null outside a running test, which counts as not failed.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  bool failed = info && info->result() && info->result()->Failed();
  if (failed) {
    // With dump_limit 100 and 250 bytes of text, the dump is a "[... 150 bytes left out ...]" line
    // followed by the last 100 bytes.
    auto tail = [this](std::string text) {
      if (opts_.dump_limit > 0 && text.size() > opts_.dump_limit)
        text = "[... " + std::to_string(text.size() - opts_.dump_limit) + " bytes left out ...]\n" +
               text.substr(text.size() - opts_.dump_limit);
      return text;
    };
    std::cerr << "---- ranvel " << config_path_ << " stdout ----\n" << tail(Stdout()) << "---- ranvel stderr ----\n" << tail(Stderr())
              << "---- ranvel logs ----\n" << tail(AllLogs()) << "---- end ----\n";
  }
  // The pool is released before the ScratchDb it connects to.
  pool_.reset();
  db_.reset();
  std::error_code ec;
  // After a failure, the directory and configuration are left for inspection. For a peer only its
  // own subdirectory and file are removed, since own_ is that subdirectory.
  if (!failed) {
    fs::remove_all(own_, ec);
    fs::remove(config_path_, ec);
  }
}

void Service::Start() {
  // The first must be listening before the twin is configured, because ConfigureAs reads the
  // first's file as StartOne left it, including a port moved after a clash.
  StartOne();
  if (twin_) {
    twin_->ConfigureAs(*this);
    twin_->StartOne();
  }
}

void Service::ConfigureAs(const Service& first) {
  std::string y = ReadAll(first.config_path_);
  // Each search resumes after the inserted text, so a replacement that contains the searched text
  // is not rewritten again.
  auto swap = [&y](const std::string& from, const std::string& to) {
    for (size_t at = y.find(from); at != std::string::npos; at = y.find(from, at + to.size())) y.replace(at, from.size(), to);
  };
  swap("\nport: \"" + std::to_string(first.port_) + "\"\n", "\nport: \"" + std::to_string(port_) + "\"\n");
  swap("\ndb_host: \"" + first.keys_.at("db_host") + "\"\n", "\ndb_host: \"" + keys_.at("db_host") + "\"\n");
  // Only the logging path line is swapped; the gui paths name the shared tree and stay the same.
  swap("  path: " + first.own_ + "/logs\n", "  path: " + own_ + "/logs\n");
  std::ofstream(config_path_, std::ios::trunc) << y;
}

void Service::StartOne() {
  // A running binary is left alone, so calling Start twice does not spawn a second process.
  if (pid_ > 0) return;
  // A port found free may be taken by another test's listener before the binary binds it;
  // then the binary exits with "address already in use" and starts again on another port.
  for (int attempt = 1;; ++attempt) {
    // Spawn truncates stdout, so the ready check below never sees a line from a previous attempt.
    pid_ = Spawn({"-conf", config_path_}, dir_, own_ + "/stdout", own_ + "/stderr");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int rc = -1;
    while (std::chrono::steady_clock::now() < end) {
      // Readiness is the "ranvel: port=" line on stdout, polled every 20 ms for up to 30 seconds.
      if (ReadAll(own_ + "/stdout").find("ranvel: port=") != std::string::npos) return;
      rc = WaitFor(pid_, std::chrono::milliseconds(0));
      if (rc != -1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A binary still running when time ran out never started listening.
    if (rc == -1) throw std::runtime_error("ranvel did not start listening: " + Stderr());
    pid_ = -1;
    std::string err = Stderr();
    // Only an address-in-use exit is retried with a new port, up to five attempts in all. Any
    // other exit, or a fifth clash, throws with the exit code and stderr.
    if (attempt >= 5 || err.find("address already in use") == std::string::npos)
      throw std::runtime_error("ranvel exited with " + std::to_string(rc) + ": " + err);
    MovePort(FreePort());
  }
}

void Service::MovePort(int port) {
  std::string y = "\n" + ReadAll(config_path_);  // every key line starts after a newline
  auto swap = [&y](const std::string& from, const std::string& to) {
    size_t at = y.find(from);
    if (at != std::string::npos) y.replace(at, from.size(), to);
  };
  const std::string old = std::to_string(port_), now = std::to_string(port);
  swap("\nport: \"" + old + "\"\n", "\nport: \"" + now + "\"\n");
  // Only the first's own address follows its port; a peer keeps the address it was given.
  if (!opts_.peer) swap("\naddr: \"127.0.0.1:" + old + "\"\n", "\naddr: \"127.0.0.1:" + now + "\"\n");
  std::ofstream(config_path_, std::ios::trunc) << y.substr(1);
  // port_ and keys_ follow the file, so a later ConfigureAs on the twin finds this port in the
  // first's file.
  port_ = port;
  keys_["port"] = now;
}

void Service::Stop() {
  // The twin is stopped first and regardless of this binary, so Stop also works when only the twin
  // is running.
  if (twin_) twin_->Stop();
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // The wait reaps the killed binary, giving it up to 10 seconds.
  WaitFor(pid_, std::chrono::seconds(10));
  pid_ = -1;
}

Reply Service::Request(const std::string& method, const std::string& target, const std::string& body,
                       const http::Headers& headers) {
  // In cluster mode odd turns go to the twin: turn 0 is served here, 1 by the twin, 2 here again.
  // Because of the short-circuit, turn_ advances only while the twin runs.
  if (twin_ && twin_->Running() && turn_++ % 2 == 1) return twin_->Request(method, target, body, headers);
  try {
    return RawRequest(port_, method, target, body, headers);
  } catch (const std::runtime_error& e) {
    // Say whether the binary is gone, and how it ended.
    int rc = pid_ > 0 ? WaitFor(pid_, std::chrono::milliseconds(0)) : -2;
    if (rc >= 0) pid_ = -1;
    std::string err = ReadAll(own_ + "/stderr");
    // Only the last 4000 bytes of stderr go into the message.
    if (err.size() > 4000) err = err.substr(err.size() - 4000);
    const std::string state = rc == -1   ? " is running"
                              : rc >= 0 ? " exited with " + std::to_string(rc)
                                        : " was not running";
    throw std::runtime_error(std::string(e.what()) + "; ranvel " + config_path_ + state + "; its stderr: " + err);
  }
}

Reply Service::PostForm(const std::string& target, const std::string& form) {
  http::Headers h;
  h.Add("Content-Type", "application/x-www-form-urlencoded");
  return Request("POST", target, form, h);
}

std::string Service::Login(const std::string& app) {
  // Values are inserted unencoded; the harness's own user name and hex password need no encoding.
  Reply r = PostForm("/api/login", "user=" + user_ + "&pass=" + pass_ + "&app=" + app);
  auto v = r.Json();
  // Success means the body's code field is 200, not the HTTP status; the token is read from
  // data.token.
  if (v.at("code").as_int64() != 200) throw std::runtime_error("login failed: " + r.body);
  return std::string(v.at("data").at("token").as_string());
}

// Both constructor paths set pool_, so the dereference has a pool behind it.
sqlet::Pool& Service::Db() { return *pool_; }
const std::string& Service::DbName() const { return db_name_; }

void Service::ExecFile(const std::string& path) { testdb::ExecStatementFile(*pool_, path); }

// In cluster mode the twin's output is appended after the first's, with no separator.
std::string Service::Stdout() const { return ReadAll(own_ + "/stdout") + (twin_ ? twin_->Stdout() : ""); }
std::string Service::Stderr() const { return ReadAll(own_ + "/stderr") + (twin_ ? twin_->Stderr() : ""); }

std::string Service::AllLogs() const {
  std::string all;
  std::error_code ec;
  // The error_code overloads make a missing or unreadable log directory yield what was collected
  // so far instead of throwing.
  for (auto it = fs::recursive_directory_iterator(own_ + "/logs", ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Each file is preceded by an "== path" line, so a search hit can be traced to its file.
    if (it->is_regular_file()) all += "== " + it->path().string() + "\n" + ReadAll(it->path().string());
  }
  return twin_ ? all + twin_->AllLogs() : all;
}

}  // namespace e2e

// Black-box test harness: runs the real ranvel binary against a scratch database, with a
// temporary configuration and directories, and talks HTTP to it over loopback.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "http/message.h"

namespace sqlet {
class Pool;
}
namespace testdb {
class ScratchDb;
}

namespace e2e {

struct Reply {
  int status = 0;
  http::Headers header;
  std::string body;
  // The body parsed as JSON; fails the calling test (throws) when it is not JSON.
  boost::json::value Json() const;
};

struct RunResult {
  int exit_code = -1;  // -1 when it had to be killed
  std::string out;
  std::string err;
};

// Runs the binary with the arguments in dir, waits at most timeout for it to exit.
RunResult RunBinary(const std::vector<std::string>& args, const std::string& dir,
                    std::chrono::seconds timeout = std::chrono::seconds(30));

// Sends one HTTP/1.1 request to 127.0.0.1:port and reads the whole reply (Connection: close).
Reply RawRequest(int port, const std::string& method, const std::string& target, const std::string& body = "",
                 const http::Headers& headers = {});

// A free TCP port on 127.0.0.1, below the ephemeral range (bound and released: another
// test may still take it first, which Service::Start survives).
int FreePort();

// Cluster mode: when RANVEL_E2E_CLUSTER names the database hosts of a cluster (comma-separated,
// "127.0.0.11,127.0.0.12,127.0.0.13") and RANVEL_DB_HOST is its first, every Service without a
// peer runs a second binary (its twin) on the cluster's second host, sharing database and
// directories; Request() alternates between the two as a round-robin reverse proxy would, and
// Start/Stop/Stdout/Stderr/AllLogs cover both. Port(), Pid() and ConfigPath() are the first's;
// at each Start the twin takes the first's configuration file as it is then, with its own
// port, database host and log directory.
// The hosts of the cluster, empty outside cluster mode.
std::vector<std::string> ClusterHosts();
// Skips the calling test in cluster mode, with the reason (a test that watches one process).
#define E2E_SKIP_IN_CLUSTER(reason)                         \
  do {                                                      \
    if (!::e2e::ClusterHosts().empty()) GTEST_SKIP() << reason; \
  } while (0)

class Service {
 public:
  struct Options {
    // Top-level scalar keys that replace the harness's values, or add new ones.
    std::map<std::string, std::string> overrides;
    // Appended verbatim to the configuration (for sections such as "logging:").
    std::string extra_yaml;
    // outbound.allow_private: the fakes of the suites are partners on loopback. A test of the
    // outbound rule itself says false.
    bool allow_private = true;
    // When false, the harness prepares everything but does not start the binary.
    bool start = true;
    // When a test fails, at most this many trailing bytes of each of stdout, stderr and the
    // logs are dumped (0: all of them); long-running suites log far more than a reader wants.
    size_t dump_limit = 0;
    // Another service of this harness whose scratch database and directories this one shares
    // (drop directory, file server roots, media, downloads, consoles, account): a second binary
    // of the same installation. Its top-level keys start from the peer's, then overrides apply;
    // extra_yaml is this service's own. It gets its own port, configuration file (beside the
    // peer's, as ranvel-peer-<random>.yaml, so that what the binary keeps next to it is shared),
    // stdout, stderr and log directory (<peer Dir()>/peer-<random>/). It runs in the shared
    // directory, as the peer does. The peer must outlive this service.
    const Service* peer = nullptr;
    // In cluster mode (see ClusterHosts), whether a service without a peer gets its twin; a
    // test that places its binaries on the nodes itself says false.
    bool twin = true;
  };

  Service();
  explicit Service(Options opts);
  ~Service();  // stops the binary; dumps its output and logs when the test failed
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the binary and waits until it listens. Throws when it exits or does not come up.
  void Start();
  // Kills the binary (SIGKILL) and waits for it.
  void Stop();
  bool Running() const { return pid_ > 0; }
  // Process id of the running binary, -1 when it is not running.
  int Pid() const { return pid_; }
  // The second binary of cluster mode, nullptr outside it.
  Service* Twin() { return twin_.get(); }

  Reply Request(const std::string& method, const std::string& target, const std::string& body = "",
                const http::Headers& headers = {});
  Reply Get(const std::string& target) { return Request("GET", target); }
  // POST application/x-www-form-urlencoded.
  Reply PostForm(const std::string& target, const std::string& form);
  // Logs in with the configured account and returns the token.
  std::string Login(const std::string& app = "web");

  // Pool on the scratch database, for fixtures and checks; through the binary's own database
  // host (db_host) when it has a peer.
  sqlet::Pool& Db();
  const std::string& DbName() const;
  // Runs a statement file (several statements) in the scratch database.
  void ExecFile(const std::string& path);

  // The directory tree every instance of this installation shares (see Options::peer).
  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  const std::string& ConfigPath() const { return config_path_; }
  // This binary's own log directory (Dir() + "/logs" unless it has a peer).
  std::string LogDir() const { return own_ + "/logs"; }
  int Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Pass() const { return pass_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Everything below the log directory, concatenated (for secret checks).
  std::string AllLogs() const;

 private:
  void StartOne();
  // Rewrites this binary's configuration for another listening port.
  void MovePort(int port);
  // Writes this binary's configuration as the first's is now (a test may have edited it
  // before Start), with this binary's own port, database host and log directory.
  void ConfigureAs(const Service& first);

  Options opts_;
  std::unique_ptr<testdb::ScratchDb> db_;
  std::unique_ptr<sqlet::Pool> pool_;
  std::string dir_;  // shared directory tree
  std::string own_;  // this binary's config, stdout, stderr and logs; dir_ unless it has a peer
  std::map<std::string, std::string> keys_;  // top-level configuration keys as written
  std::string config_path_;
  std::string db_name_;
  std::string user_ = "ranger";
  std::string pass_;
  int port_ = 0;
  int pid_ = -1;
  std::unique_ptr<Service> twin_;
  std::atomic<unsigned> turn_{0};  // round-robin position of Request() in cluster mode
};

// Absolute path of the repository (for fixtures).
std::string SourceDir();
// Absolute path of the ranvel binary under test.
std::string BinaryPath();

}  // namespace e2e

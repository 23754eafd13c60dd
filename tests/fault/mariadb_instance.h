// A MariaDB server of the fault suite's own, which tests stop and start at will: a data
// directory in a temporary directory, listening on port 3306 of a loopback address other than
// 127.0.0.1 (the binary under test always dials port 3306; 127/8 is all loopback on Linux, so
// this server never meets the project's shared one on 127.0.0.1:3306).
//
// Not thread-safe: one test thread drives it.
#pragma once

#include <string>

namespace fault {

class MariaDbInstance {
 public:
  // Creates the data directory (mariadb-install-db), starts the server and creates the account
  // the tests and the binary use. Throws std::runtime_error when any step fails.
  MariaDbInstance();
  // Stops the server and removes its directory.
  ~MariaDbInstance();
  MariaDbInstance(const MariaDbInstance&) = delete;
  MariaDbInstance& operator=(const MariaDbInstance&) = delete;

  // Starts the server on its data directory and waits until it answers; no-op when running.
  void Start();
  // Shuts the server down (SIGTERM, as an operator's restart would) and waits until it is
  // gone, so that connections to it are refused.
  void Stop();
  bool Running() const { return pid_ > 0; }

  const std::string& Host() const { return host_; }
  const std::string& User() const { return user_; }
  const std::string& Pass() const { return pass_; }
  // Exports RANVEL_DB_HOST, RANVEL_DB_PORT, RANVEL_DB_USER and RANVEL_DB_PASS for this server,
  // so scratch databases and the harness's configurations point at it.
  void ExportEnvironment() const;

 private:
  // The server's temporary directory (its --tmpdir and TMPDIR), inside dir_.
  std::string Tmp() const { return dir_ + "/tmp"; }
  bool Answers() const;
  void RunSql(const std::string& sql) const;

  std::string dir_;
  std::string host_;
  std::string user_ = "ranvel";
  std::string pass_;
  int pid_ = -1;
};

}  // namespace fault

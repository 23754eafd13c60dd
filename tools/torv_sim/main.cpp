// torv_sim: runs the upstream stand-in on its own, beside a ranvel instance.
//
//   torv_sim [-addr 127.0.0.1] [-port 2271] [-drop DIR] [-delay SECONDS] [-db NAME]
//            [-photo FILE] [-video FILE]
//
// -drop is ranvel's torv_path; -db names the shared database, reached with the server and
// account of RANVEL_DB_HOST, RANVEL_DB_PORT, RANVEL_DB_USER and RANVEL_DB_PASS (the password
// is taken from the environment only, never from the command line). Without -drop or -db
// orders are stored and delivered, but no file is dropped.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "sqlet/sqlet.h"
#include "sys/file.h"
#include "torv_sim/simulator.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int Usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "torv_sim: " << problem << "\n";
  std::cerr << "usage: torv_sim [-addr HOST] [-port N] [-drop DIR] [-delay SECONDS] [-db NAME] [-photo FILE] "
               "[-video FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1", drop, db_name, photo, video;
  long port = 2271;
  double delay = 120;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "-h" || flag == "-help" || flag == "--help") return Usage(""), 0;
    if (i + 1 >= argc) return Usage("flag needs an argument: " + flag);
    std::string v = argv[++i];
    try {
      if (flag == "-addr") {
        addr = v;
      } else if (flag == "-port") {
        port = std::stol(v);
      } else if (flag == "-drop") {
        drop = v;
      } else if (flag == "-delay") {
        delay = std::stod(v);
      } else if (flag == "-db") {
        db_name = v;
      } else if (flag == "-photo") {
        photo = v;
      } else if (flag == "-video") {
        video = v;
      } else {
        return Usage("flag provided but not defined: " + flag);
      }
    } catch (const std::exception&) {
      return Usage("invalid value \"" + v + "\" for flag " + flag);
    }
  }
  if (port < 0 || port > 65535) return Usage("port out of range");

  std::mutex out_mu;
  torvsim::Options o;
  o.drop_dir = drop;
  o.delay = std::chrono::milliseconds(static_cast<int64_t>(delay * 1000));
  o.log = [&](const std::string& line) {
    std::lock_guard<std::mutex> l(out_mu);
    std::cout << line << std::endl;
  };
  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::unique_ptr<sqlet::Pool> pool;
  try {
    if (!photo.empty()) o.photo_body = sys::ReadFile(photo);
    if (!video.empty()) o.video_body = sys::ReadFile(video);
    if (!db_name.empty()) {
      sqlet::DSN dsn;
      dsn.host = Env("RANVEL_DB_HOST");
      if (!Env("RANVEL_DB_PORT").empty()) dsn.port = std::stoi(Env("RANVEL_DB_PORT"));
      dsn.user = Env("RANVEL_DB_USER");
      dsn.pass = Env("RANVEL_DB_PASS");
      dsn.db = db_name;
      pool = dsn.Connect();
      o.db = pool.get();
    }
    torvsim::Simulator sim(o);
    sim.Start(addr, static_cast<uint16_t>(port));
    o.log("torv_sim: listening on " + sim.Url() + (drop.empty() ? "" : "; drop " + drop));
    int sig = 0;  // serve until SIGINT or SIGTERM
    sigwait(&set, &sig);
    o.log("torv_sim: stopping");
  } catch (const std::exception& e) {
    std::cerr << "torv_sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

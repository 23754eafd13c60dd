#include "service/startup.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <iostream>
#include <string>
#include <thread>

#include "base/lease.h"
#include "base/store.h"
#include "base/tokens.h"
#include "common/file_routines.h"
#include "common/worker.h"
#include "http/mux.h"
#include "http/server.h"
#include "kelog/kelog.h"
#include "service/config.h"
#include "service/endpoints.h"
#include "service/flags.h"
#include "service/gui.h"
#include "service/links.h"
#include "service/open_db.h"
#include "service/settings.h"
#include "service/version.h"
#include "sqlet/sqlet.h"

namespace service {

namespace {

// Written once by loadConfig, before any worker or request thread exists; read without locks
// afterwards. The only readers of the configuration record are in this file.
Config config;
Settings settings;

// Every instance keeps the shared session table: it writes the logins it issued while the
// database was down and removes expired rows. Deletes of expired rows by several instances at
// once are harmless, so this needs no lease.
void StartSessionKeeper() {
  auto pass = [] {
    base::SessionPass p = base::SessionTablePass();
    return common::PassResult::Good(base::Tokens().Unstored() > 0 ? std::chrono::seconds(1) : std::chrono::seconds(30),
                                    p.stored + p.removed);
  };
  common::StartWorker(common::group::kEveryInstance,
                      std::make_unique<common::WorkerLoop>(common::WorkerOptions{"loginSession", {}}, pass,
                                                           sys::RealClock(), sys::RealSleeper()));
}

}  // namespace

std::exception_ptr loadConfig(const std::string& path) {
  std::exception_ptr err;
  kelog::Catch(&err, {}, [&] {
    ReadConfig(path, &config);
    settings = SettingsFrom(config);
    InitLinks(config);
    kelog::RotatedResult rh = kelog::RotatedHandler(config.Logging.Path, config.Logging.Split,
                                                    static_cast<int>(config.Logging.Keep));
    kelog::Setup(rh.handler, rh.error);
    kelog::Debug(config.Logging.Debug);
    // Every temporary file goes to this instance's private work directory, never /tmp: the
    // record streams' (given it explicitly) and whatever reads $TMPDIR (uploads of forms).
    common::MakePrivateDir(settings.ingest.work_dir);
    ::setenv("TMPDIR", settings.ingest.work_dir.c_str(), 1);
    InitDB(config);
    base::AttachSessionTable(&base::DB());
  });
  return err;
}

int Main(int argc, char** argv) {
  // The token cache comes first; the endpoints follow the configuration, whose settings they
  // are given.
  try {
    base::InitTokens();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string prog = argc > 0 ? argv[0] : "ranvel";
  CommandLine cl;
  FlagOutcome fo = ParseFlags(args, prog, &cl);
  if (fo.kind == FlagOutcome::kHelp) {
    std::cerr << fo.message;
    return 0;
  }
  if (fo.kind == FlagOutcome::kError) {
    std::cerr << fo.message;
    return 2;
  }
  if (cl.version) {
    std::cout << VersionLine() << "\n";
    return 0;
  }
  if (loadConfig(cl.conf)) return 1;
  // A malformed endpoint table stops the process here, before any worker starts.
  try {
    RegisterEndpoints(http::DefaultServeMux(), settings);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }

  std::exception_ptr failure;
  bool workers = false;
  kelog::Catch(&failure, {}, [&] {
    // A port out of range would be cut to 16 bits (65616 is port 80): refuse it before any
    // worker starts.
    if (config.Port < 0 || config.Port > 65535) {
      throw kelog::Error("port " + std::to_string(config.Port) + " out of range (0..65535)");
    }
    workers = true;
    StartSessionKeeper();
    if (settings.cluster.workers) {
      // Every group's loops run only while this instance holds the group's lease; the first
      // gate of a group tries to take its lease at once.
      auto* keeper = new base::LeaseKeeper(base::DB(), settings.cluster.instance, settings.cluster.lease,
                                     base::SteadyClock());  // lives as long as the process, as the loops do
      common::SetGateSource([keeper](const std::string& group) { return keeper->Gate(group); });
      LaunchWorkers(settings);
      keeper->Start();
    } else {
      kelog::Log("cluster: instance {{instance}} runs no workers", {"instance", settings.cluster.instance});
    }
    // Memory a burst of requests freed stays with the allocator (holes in its heaps) until it
    // is handed back: do that every few seconds, so that the idle process shrinks again.
    common::StartTask("malloc_trim", [] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        malloc_trim(0);
      }
    });
    loadGUI(http::DefaultServeMux(), config.GUICfgs.UsersPath, config.GUICfgs.AdminPath,
            ConsoleCsp(config.FserveAddr, settings.alerts.tiles.url));
    http::ServerOptions opts;
    opts.port = static_cast<uint16_t>(config.Port);
    opts.read_timeout = std::chrono::seconds(60);
    opts.write_timeout = std::chrono::seconds(60);
    opts.on_error = [](const std::string& msg) { kelog::Log("http: {{error}}", {"error", msg}); };
    opts.runs_inline = [](const http::Request& r) { return InlineRequest(http::DefaultServeMux(), r); };
    http::Server server(opts, [](http::Response& w, http::Request& r) { http::DefaultServeMux().ServeHTTP(w, r); });
    server.Listen();
    kelog::Log("ranvel: port={{port}}; log={{path}}", {"port", config.Port, "path", config.Logging.Path});
    std::cout << "ranvel: port=" << config.Port << "; log=" << config.Logging.Path << std::endl;
    server.Serve();
    throw kelog::Error("http: Server closed");
  });
  std::cerr << kelog::ErrorText(failure) << "\n";
  std::cerr << "for more info, see '" << config.Logging.Path << "'\n";
  if (workers) {
    // The workers run on detached threads that use the process's static objects: leave without
    // running their destructors under them (which could crash instead of exiting 1).
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return 1;
}

}  // namespace service

// A hello endpoint on the process-wide router, for load tests (bench/http_wrk.sh).
// Usage: http_hello_server PORT [THREADS]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "http/mux.h"
#include "http/server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
    return 2;
  }
  // Registered before the server is built, since the server receives the router as its handler.
  http::DefaultServeMux().Handle("/hello", [](http::Response& w, http::Request&) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write("Hello, World!\n");
  });
  http::ServerOptions options;
  // atoi turns an unreadable port into 0.
  options.port = static_cast<uint16_t>(std::atoi(argv[1]));
  // Without a second argument the thread count stays at the ServerOptions default.
  if (argc > 2) options.threads = std::atoi(argv[2]);
  options.on_error = [](const std::string& what) { std::fprintf(stderr, "%s\n", what.c_str()); };
  try {
    http::Server server(options, http::DefaultServeMux().AsHandler());
    server.Listen();
    // Printed only after Listen succeeded, so a load script can wait for this line before sending
    // requests.
    std::printf("listening on :%u with %d threads\n", server.Port(), options.threads);
    std::fflush(stdout);
    server.Serve();
  } catch (const std::exception& e) {
    // Failures while constructing, listening or serving end the process with status 1.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

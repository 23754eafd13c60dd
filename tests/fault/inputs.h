// The inputs of the long-running black-box suites (fault, cluster) and the ways they count
// what came out: camera files in the drop directory, files delivered the way a producer
// delivers them, polling with a limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sqlet/sqlet.h"
#include "support/eventually.h"

namespace e2e {
class Service;
}

namespace fault {

std::string Slurp(const std::filesystem::path& p);
// Writes under a hidden temporary name and renames into place, as a producer that keeps the
// consumer's "complete once visible" rule does.
void Deliver(const std::filesystem::path& p, const std::string& data);
// Every regular file below dir, as paths relative to it, sorted.
std::vector<std::string> FilesBelow(const std::filesystem::path& dir);
// At most limit items, comma-separated, with the total when some were left out; "none" when empty.
std::string Join(const std::vector<std::string>& v, size_t limit = 12);
using support::Eventually;
// A count (column n) from the service's scratch database; retried, since the harness's pool
// may still hold a connection from before a database restart.
int64_t Count(e2e::Service& s, const std::string& sql, const sqlet::Args& args = {});
// The TCP connections to 127.0.0.1:port that the server side has not closed yet
// (established, half-closed by the peer, or still in the accept queue), from the kernel's
// tables (/proc/net/tcp, tcp6). A server closes a connection only once it has served what
// came on it, so 0 after a client died means everything it sent has been taken in.
int OpenServerConnections(int port);

// The habitat every camera file of these suites comes from.
extern const std::string kHabitat;

// Camera file i (1..9999): every fifth a short video, the others HD photos.
struct CameraFile {
  int i;
  bool video;
  std::string stem, id, origin, uuid, meta, body;
};
CameraFile Camera(int i);
// Creates the service's tables the fixtures need before it starts, the open requests the
// camera files 1..n close, and the cache copies their open-API records carry (photos only).
void PrepareCameras(e2e::Service& s, int n);
// Drops camera file i (body, then meta) into the service's drop directory.
void DropCamera(e2e::Service& s, int i);

}  // namespace fault

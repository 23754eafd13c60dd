// Inputs that can never be ingested (a record stream past its unpack limits) are kept for a
// person to look at, in a directory of the service's own (never the upstream's drop
// directory), and never tried again. The directory is bounded: beyond its byte budget the
// oldest entries go.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ingest {

struct FailedStore {
  std::string dir;                             // made when missing
  uint64_t max_bytes = uint64_t{1} << 30;      // the budget of the whole directory
};

// Moves each of paths that exists into store.dir as "<now_ms>-<base name>" (a rename, or a
// copy and a removal across file systems), in the order given, then prunes the directory.
// Returns the new paths. Raises kelog::Error when a move fails (what was moved stays moved).
std::vector<std::string> MoveToFailed(const FailedStore& store, const std::vector<std::string>& paths, int64_t now_ms);

// Removes the oldest entries (by the time their names start with) until the regular files of
// store.dir take at most store.max_bytes. Returns the number removed. Failures are logged.
int PruneFailed(const FailedStore& store);

}  // namespace ingest

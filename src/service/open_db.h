// Opening the database at start: the connection description from the configuration, the
// shared pool (base/store.h) and the schema.
#pragma once

#include <memory>

namespace sqlet {
class Pool;
struct PoolOptions;
}

namespace service {

struct Config;

// Builds the connection description from the configuration, opens the pool (which does not
// contact the server), installs it as DB() and creates the schema. Raises on failure.
void InitDB(const Config& cfg);
// A pool on the configured database, with the connection settings of the shared one. Does not
// contact the server.
std::unique_ptr<sqlet::Pool> OpenPool(const Config& cfg, const sqlet::PoolOptions& options);

}  // namespace service

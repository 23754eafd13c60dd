// How the service mounts the biodiversity data: the endpoints at registration, the backfill
// worker at start.
#pragma once

#include <string>

#include "biodiv/settings.h"

namespace http {
class ServeMux;
}

namespace biodiv {

// Loads the species list (raises kelog::Error when species.path cannot be read or parsed)
// and mounts /api/ui/species, /api/ui/deployment, /api/ui/observation and /api/ui/camtrapdp
// on mux, as process-wide objects, and installs the packing of Camtrap DP downloads. Call
// once, with the other endpoints, before serving and before the workers start.
void RegisterBiodivEndpoints(http::ServeMux& mux, const Settings& settings, const std::string& fserve_addr);

// Starts the backfill of photos stored before their deployments and events were kept.
void StartBiodiv(const Settings& settings);

}  // namespace biodiv

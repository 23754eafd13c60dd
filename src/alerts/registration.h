// How the service mounts the alerts: the endpoints at registration, the workers at start.
#pragma once

#include "alerts/settings.h"

namespace http {
class ServeMux;
}

namespace alerts {

// Mounts /api/ui/alert and /api/ui/map (with the tile source of settings) on mux, as
// process-wide objects. Call once, with the other endpoints, before serving.
void RegisterAlertEndpoints(http::ServeMux& mux, const Settings& settings);

// Starts the alert and delivery workers. Call once, after the database is up.
void StartAlerts(Settings settings);

}  // namespace alerts

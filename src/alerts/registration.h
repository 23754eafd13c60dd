// How the service mounts the alerts: the endpoints at registration, the workers at start.
#pragma once

#include "alerts/settings.h"

namespace http {
class ServeMux;
}

namespace alerts {

// Mounts /api/ui/alert and /api/ui/map on mux (process-wide objects). Call once, with the
// other endpoints, before start-up.
void RegisterAlertEndpoints(http::ServeMux& mux);

// Hands the settings to the map endpoint and starts the alert and delivery workers. Call once,
// after the database is up, before serving.
void StartAlerts(Settings settings);

}  // namespace alerts

// Registration of every API endpoint, in the service's fixed order, and the start-up of the
// background workers.
#pragma once

namespace http {
class ServeMux;
struct Request;
}

namespace service {

struct Settings;

// Creates the process-wide endpoint objects, hands each its part of settings and mounts them
// on mux, in this order:
// /api/login, /api/resource, /api/ui/device, /api/ui/dibble/sow, /api/ui/download,
// /api/ui/ircam, /api/ui/menu, /api/ui/sensor, /api/ui/settings/basic, /api/ui/vidcam,
// /api/ui/settings/openapi, /api/health, /metrics, then /api/ui/alert and /api/ui/map. Raises
// when an endpoint's table is malformed. Call once.
void RegisterEndpoints(http::ServeMux& mux, const Settings& settings);

// Whether the server may run the request on its I/O thread: the route is registered inline
// and, when the request carries a token `t`, this instance's token cache holds it (else the
// check would wait on the session table).
bool InlineRequest(const http::ServeMux& mux, const http::Request& r);

// Starts the background workers, in the service's fixed order, each with its part of settings
// (copied); each launcher returns at once. Raises when a launcher cannot start (e.g. an
// unreadable open-API address file).
void LaunchWorkers(const Settings& settings);

}  // namespace service

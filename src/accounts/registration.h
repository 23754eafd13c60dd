// Mounting the accounts subsystem's endpoints and starting its worker.
#pragma once

#include "accounts/client_addr.h"
#include "accounts/settings.h"
#include "http/mux.h"
#include "sys/clock.h"

namespace accounts {

// Registers /api/login on mux, once before serving (first of the service's endpoints).
void RegisterLogin(http::ServeMux& mux, const Settings& settings);
// Registers /api/logout, /api/ui/account, /api/ui/password and /api/ui/audit on mux.
void RegisterAccountEndpoints(http::ServeMux& mux, const Settings& settings);

// The client addresses of the settings last registered (trusted proxies). REQUIRES:
// RegisterLogin ran.
const ClientAddr& Clients();

// Starts the worker that deletes audit rows older than audit.keep_days and failed logins too
// old to count, in batches, every hour, on every instance (its deletes are idempotent).
void StartAccountsWorker(const Settings& settings);

// One pass of that worker: returns the rows deleted. Raises on a database failure.
int64_t KeepPass(int64_t keep_days, const sys::Clock& clock);

}  // namespace accounts

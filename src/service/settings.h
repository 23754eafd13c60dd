// The settings of every subsystem, built once at start-up from the parsed configuration.
// Start-up is the only reader of the configuration record: each endpoint gets its part when
// it is registered, each worker when it is launched, and none reads the record afterwards.
#pragma once

#include <chrono>
#include <string>

#include "accounts/settings.h"
#include "alerts/settings.h"
#include "biodiv/settings.h"
#include "devices/settings.h"
#include "downloads/settings.h"
#include "ingest/settings.h"
#include "ondemand/settings.h"
#include "openapi/settings.h"
#include "sensors/settings.h"
#include "service/config.h"
#include "service/health.h"

namespace service {

// How this instance shares the work with others on the same database.
struct ClusterSettings {
  std::string instance;  // owner name of its leases: the configured one, or <hostname>:<port>
  bool workers = true;   // false: no worker loop and no lease, the API only
  std::chrono::seconds lease{15};  // lease lifetime; renewed every third of it
};

struct Settings {
  accounts::Settings accounts;  // the configured login (its password is secret) and accounts
  devices::DevicesSettings devices;
  ingest::IngestSettings ingest;
  ondemand::OndemandSettings ondemand;
  sensors::SensorsSettings sensors;
  downloads::DownloadsSettings downloads;
  openapi::OpenapiSettings openapi;
  OpsSettings ops;
  alerts::Settings alerts;
  biodiv::Settings biodiv;
  ClusterSettings cluster;
};

// The settings of a configuration that ReadConfig filled (paths already absolute).
Settings SettingsFrom(const Config& cfg);

}  // namespace service

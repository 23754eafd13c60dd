/*
 * Turns the parsed configuration into the settings of every subsystem, and throws kelog::Error at
 * the first value out of range, before any worker runs. Values several subsystems need, such as
 * the media path and the fserve address, are set in each of their sections. The alerts and
 * biodiversity sections are read again from the configuration file itself. The biodiversity
 * settings are completed from the device and download sections before they are assigned to ingest.
 */
#include "service/settings.h"

#include <unistd.h>

#include <cctype>

#include "base/links.h"
#include <algorithm>

#include "kelog/kelog.h"
#include "ingest/proc_del_resource.h"
#include "ingest/proc_meta.h"
#include "openapi/progress.h"
#include "service/open_db.h"
#include "sqlet/sqlet.h"
#include "sys/file.h"

namespace service {

Settings SettingsFrom(const Config& cfg) {
  Settings s;
  s.accounts.configured = accounts::ConfiguredLogin{cfg.User.User, cfg.User.Name, cfg.User.Pass};
  s.accounts.trusted_proxies = cfg.HTTP.TrustedProxies;
  s.accounts.cors_origins = cfg.HTTP.CorsOrigins;
  if (cfg.Audit.KeepDays < 1) throw kelog::Error("audit.keep_days must be at least 1");
  s.accounts.audit_keep_days = cfg.Audit.KeepDays;

  s.devices.addr = cfg.Addr;
  s.devices.media_path = cfg.MediaPath;
  s.devices.cache_path = cfg.FserveCachePath;
  s.devices.fserve_addr = cfg.FserveAddr;
  s.devices.cors = cfg.HTTP.CORS;

  s.ingest.torv_path = cfg.TorvPath;
  s.ingest.fserve_path = cfg.FservePath;
  s.ingest.media_path = cfg.MediaPath;
  s.ingest.cache_path = cfg.FserveCachePath;
  s.ingest.del_resource = ingest::DelResourceEnabled(cfg.DelResource);
  s.ingest.del_resource_ts = cfg.DelResourceTs;
  s.ingest.dst_path = cfg.FserveDstPath;
  // Below 1 means the default and anything above kMaxBatch is clamped: 0 gives kDefaultBatch, and
  // a huge value gives kMaxBatch.
  s.ingest.batch = cfg.Ingest.Batch < 1 ? ingest::kDefaultBatch
                                        : static_cast<int>(std::min<int64_t>(cfg.Ingest.Batch, ingest::kMaxBatch));

  s.ondemand.torv_host = cfg.TorvHost;
  s.ondemand.fserve_addr = cfg.FserveAddr;

  s.sensors.sensor_path = cfg.SensorPath;
  s.sensors.mqtt_url = cfg.MqttUrl;
  // The MQTT client script is expected next to the configuration file.
  s.sensors.mqtt_script = sys::JoinPath(sys::DirName(cfg.file), "mqttclient.py");
  s.sensors.mqtt_client_id = cfg.Cluster.MqttClientId;

  s.downloads.addr = cfg.Addr;
  s.downloads.media_path = cfg.MediaPath;
  s.downloads.download_path = cfg.DownloadPath;
  s.downloads.dst_path = cfg.FserveDstPath;
  if (cfg.Downloads.MaxPendingPerUser < 1) throw kelog::Error("downloads.max_pending_per_user must be at least 1");
  s.downloads.max_pending_per_user = cfg.Downloads.MaxPendingPerUser;
  // Devices get the same per-user limit on pending downloads.
  s.devices.max_pending_downloads = cfg.Downloads.MaxPendingPerUser;
  // The same fallback InitLinks uses, so the validity devices work with matches the one the signer
  // applies.
  s.devices.link_ttl_sec = cfg.LinkTtl > 0 ? cfg.LinkTtl : base::kDefaultLinkTtlSec;

  s.openapi.openapi_cfg = cfg.OpenApiCfg;
  s.openapi.monitor_cfg = cfg.MonitorCfg;
  s.openapi.progress_file = cfg.absPath(openapi::kProgressFile);
  s.openapi.outbound.allow_private = cfg.Outbound.AllowPrivate;

  s.ops.metrics_enabled = cfg.Metrics.Enabled;
  s.ops.metrics_token = cfg.Metrics.Token;
  s.ops.torv_path = cfg.TorvPath;
  s.ops.sensor_path = cfg.SensorPath;
  // cfg is captured by value, so the pool opener stays usable after this function returns.
  s.ops.open_pool = [cfg](const sqlet::PoolOptions& options) { return OpenPool(cfg, options); };

  s.cluster.instance = cfg.Cluster.Instance;
  if (s.cluster.instance.empty()) {
    // gethostname gets one byte less than the buffer, so the zeroed last byte still ends the name
    // if it is truncated.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) throw kelog::Error("cluster: no host name for the instance name");
    // The fallback instance name is host and port, such as "node1:8080".
    s.cluster.instance = std::string(host) + ":" + std::to_string(cfg.Port);
  }
  // The length limit applies to the fallback name as well as to a configured one.
  if (s.cluster.instance.size() > 128) throw kelog::Error("cluster.instance: longer than 128 characters");
  s.cluster.workers = cfg.Cluster.Workers;

  // Each instance its own work directory (several may share downloadpath), one failed/ for all.
  std::string own;
  for (char ch : s.cluster.instance) {
    // Characters outside letters, digits, '.', '-' and '_' become '_', so "node1:8080" gets the
    // directory work/node1_8080.
    own += std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_' ? ch : '_';
  }
  s.ingest.work_dir = sys::JoinPath(cfg.DownloadPath, "work/" + own);
  s.ingest.failed_dir = sys::JoinPath(cfg.DownloadPath, "failed");
  if (cfg.Ingest.MaxUnpackedBytes < 1) throw kelog::Error("ingest.max_unpacked_bytes must be at least 1");
  if (cfg.Ingest.FailedMaxBytes < 0) throw kelog::Error("ingest.failed_max_bytes must not be negative");
  s.ingest.max_unpacked_bytes = static_cast<uint64_t>(cfg.Ingest.MaxUnpackedBytes);
  s.ingest.failed_max_bytes = static_cast<uint64_t>(cfg.Ingest.FailedMaxBytes);
  if (cfg.Cluster.LeaseSeconds < 1) throw kelog::Error("cluster.lease_seconds must be at least 1");
  s.cluster.lease = std::chrono::seconds(cfg.Cluster.LeaseSeconds);

  // The sections alerts and map of the same file: a fault in them ends start-up here, before
  // any worker runs.
  s.alerts = alerts::ReadSettings(cfg.file);
  // The biodiversity sections (species, events, deployments, reports, camtrapdp).
  s.biodiv = biodiv::ReadSettings(cfg.file);
  s.biodiv.fserve_addr = s.devices.fserve_addr;
  s.biodiv.dst_path = cfg.FserveDstPath;
  s.biodiv.media_path = s.downloads.media_path;
  s.biodiv.addr = s.devices.addr;
  // Assigned only after the four fields above are set, so that ingest sees them.
  s.ingest.biodiv = s.biodiv;
  // Alerts follow the same outbound rule on private addresses as openapi.
  s.alerts.outbound.allow_private = cfg.Outbound.AllowPrivate;
  return s;
}

}  // namespace service

// The configuration record. Start-up fills one from the file and builds the subsystems'
// settings from it (service/settings.h); nothing else reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

namespace service {

struct LoggingConfig {
  bool Debug = false;
  std::string Path;
  int64_t Split = 0;  // bytes
  int64_t Keep = 0;
};

struct HTTPConfig {
  bool CORS = false;
  int64_t Port = 0;
  int64_t ReadTimeout = 0;   // seconds; informational, the server's time-outs are fixed
  int64_t WriteTimeout = 0;  // seconds; informational
  // Reverse proxies whose X-Forwarded-For names the client (login throttling, audit).
  std::vector<std::string> TrustedProxies{"127.0.0.1", "::1"};
  // Origins of other sites' pages allowed to use the API from a browser; empty: CORS "*".
  std::vector<std::string> CorsOrigins;
};

struct AuditConfig {
  int64_t KeepDays = 365;  // audit rows older than this are deleted
};

struct GUIConfig {
  std::string UsersPath;
  std::string AdminPath;
};

struct MetricsConfig {
  bool Enabled = true;  // serve /metrics
  std::string Token;    // secret: when set, /metrics wants "Authorization: Bearer <token>"
};

struct DownloadsConfig {
  int64_t MaxPendingPerUser = 3;  // packages one login may have queued or packing at once
};

struct IngestConfig {
  int64_t MaxUnpackedBytes = int64_t{256} << 20;  // a record stream unpacks to at most this
  int64_t FailedMaxBytes = int64_t{1} << 30;      // budget of the failed-inputs directory
  int64_t Batch = 64;  // camera files made durable together; below 1: the default
};

struct OutboundConfig {
  bool AllowPrivate = false;  // partner requests may reach loopback and private addresses
};

struct ClusterConfig {
  std::string Instance;      // name in leases and logs; empty: <hostname>:<port>
  bool Workers = true;       // compete for the worker leases; false: serve the API only
  int64_t LeaseSeconds = 15;  // lifetime of a worker lease
  std::string MqttClientId;   // broker id of the MQTT client on every instance; empty: the client's own
};

struct Dlogin {
  std::string User;
  std::string Name;
  std::string Pass;  // secret: never logged or returned
};

struct Config {
  std::string Addr;
  int64_t Port = 0;
  LoggingConfig Logging;
  HTTPConfig HTTP;
  GUIConfig GUICfgs;
  std::string file;  // absolute path of the configuration file (or the working directory)
  std::string MediaPath;
  std::string DownloadPath;
  std::string TorvPath;
  std::string FservePath;
  std::string FserveDstPath;
  std::string FserveCachePath;
  std::string TorvHost;
  std::string FserveAddr;
  std::string DBHost;
  std::string DBPass;  // secret
  std::string DBUser;
  std::string DBName;
  Dlogin User;
  MetricsConfig Metrics;
  ClusterConfig Cluster;
  AuditConfig Audit;
  OutboundConfig Outbound;
  IngestConfig Ingest;
  DownloadsConfig Downloads;
  int64_t DelResourceTs = 0;  // seconds
  std::string MonitorCfg;
  std::string OpenApiCfg;
  std::string DelResource;
  std::string MqttUrl;
  std::string SensorPath;
  std::string LinkKey;  // secret: key of signed resource links; empty: kept in the media directory
  int64_t LinkTtl = 0;  // seconds a signed link stays valid; 0: 24 hours

  // A path beginning with "/" unchanged; otherwise the cleaned join of the directory of
  // `file` and the path (so "" yields that directory).
  std::string absPath(const std::string& p) const;
};

// Steps of start-up that fill the record: pre-read defaults, the YAML file (empty path: the
// working directory stands in for the file, so relative paths resolve against its parent),
// path resolution and directory creation. Throws on any failure (unreadable or invalid YAML,
// a value of the wrong type, a directory that cannot be created).
void ReadConfig(const std::string& path, Config* cfg);

// The deepest nesting of collections a configuration text may have. The file's real depth
// is 2; the bound only keeps hostile or broken text away from the YAML parser, which
// recurses once per level.
inline constexpr int kMaxConfigNesting = 32;

// Throws kelog::Error ("yaml: line N: nesting deeper than 32 levels") when the text nests
// collections deeper than kMaxConfigNesting. The count is a cautious estimate made without
// parsing, which may count one level twice but not miss one: every open flow bracket ("[",
// "{"), every deeper indentation and every "- ", "? " or ": " indicator counts one;
// brackets and indicators inside quoted scalars, comments and block scalars do not.
void CheckConfigNesting(std::string_view text);

// The YAML part of ReadConfig: the nesting bound, then the first document decoded into
// *cfg over its current values. Throws kelog::Error for invalid YAML, no document or a
// value of the wrong type. Touches no file.
void DecodeConfigText(std::string_view text, Config* cfg);

}  // namespace service

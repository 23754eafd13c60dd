// The two small YAML files beside the configuration file that the settings endpoints
// rewrite: the partner endpoint URLs (read by the forwarder when it starts) and the monitor
// settings (read by the outside monitor tool). Both are written whole, mode 0666 before the
// umask, through a temporary file that is synced, renamed over the old one and the directory
// synced, so a reader never sees half a file and a crash leaves the old file or the new one. Thread-safe: no shared state; concurrent writers of one file: the last rename wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

namespace openapi {

// Partner endpoint URLs by message kind; an empty URL means the kind is not sent. The YAML
// and JSON keys are station_hb, ircam_hb, ircam_data, iot_hb, iot_data, in this order.
struct cfgOpenapi {
  std::string StationHb;
  std::string IrcamHb;
  std::string IrcamData;
  std::string IotHb;
  std::string IotData;

  bool operator==(const cfgOpenapi&) const = default;
};

// Reads the URL file. nullopt when the file cannot be read (missing, a directory, no
// permission). Raises kelog::Error when it reads but does not decode: not YAML, not a
// mapping, or a key holding a list or a mapping. Keys not listed are ignored, a null value
// is an empty URL, and an empty file decodes to five empty URLs.
std::optional<cfgOpenapi> ReadOpenapiCfg(const std::string& path);
// The YAML text of the record, keys in declared order.
std::string EncodeOpenapiCfg(const cfgOpenapi& c);
// Replaces the file with EncodeOpenapiCfg. Raises on failure.
void WriteOpenapiCfg(const std::string& path, const cfgOpenapi& c);
// {station_hb, ircam_hb, ircam_data, iot_hb, iot_data}.
boost::json::object OpenapiCfgJson(const cfgOpenapi& c);

// The monitor settings: a name, an address and a switch (0 off, 1 on). Keys name, addr,
// status in this order.
struct basicCfg {
  std::string name;
  std::string addr;
  int64_t status = 0;

  bool operator==(const basicCfg&) const = default;
};

// Reads the monitor file onto a record whose status starts at 1, so a file without `status`
// reads as on. nullopt when the file cannot be read. Raises kelog::Error when it reads but
// does not decode (as ReadOpenapiCfg, plus a status that is not an integer).
std::optional<basicCfg> ReadMonitorCfg(const std::string& path);
std::string EncodeMonitorCfg(const basicCfg& c);
void WriteMonitorCfg(const std::string& path, const basicCfg& c);
// {name, addr, status}.
boost::json::object MonitorCfgJson(const basicCfg& c);

}  // namespace openapi

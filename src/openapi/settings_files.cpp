#include "openapi/settings_files.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <vector>

#include "common/file_routines.h"
#include "kelog/error.h"
#include "openapi/messages.h"
#include "sys/durable.h"
#include "sys/file.h"

namespace openapi {

namespace {

// The whole file, or nullopt when it cannot be opened or read (a directory opens but fails
// on its first read).
std::optional<std::string> Slurp(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  try {
    return common::ReadAll(fd.get(), path);
  } catch (const kelog::Error&) {
    return std::nullopt;
  }
}

std::string Where(const YAML::Node& n) { return "line " + std::to_string(n.Mark().line + 1); }

[[noreturn]] void TypeError(const YAML::Node& n, const std::string& want) {
  std::string got = n.IsScalar() ? "!!str `" + n.Scalar() + "`" : (n.IsSequence() ? "!!seq" : "!!map");
  throw kelog::Error("yaml: unmarshal errors:\n  " + Where(n) + ": cannot unmarshal " + got + " into " + want);
}

// The document's root: a mapping, or null for an empty document. Raises for anything else.
YAML::Node Root(const std::string& text, const char* type) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw kelog::Error(std::string("yaml: ") + e.what());
  }
  if (!root.IsNull() && !root.IsMap()) TypeError(root, type);
  return root;
}

// A present key replaces the field; null gives the empty text; any scalar reads as its text.
void GetText(const YAML::Node& m, const char* key, std::string* out) {
  if (m.IsNull()) return;
  YAML::Node n = m[key];
  if (!n.IsDefined()) return;
  if (n.IsNull()) {
    out->clear();
    return;
  }
  if (!n.IsScalar()) TypeError(n, "string");
  *out = n.Scalar();
}

// A present key replaces the field; null gives 0; a plain scalar must be a whole decimal
// number (a quoted one is a text, which does not go into an integer).
void GetInt(const YAML::Node& m, const char* key, int64_t* out) {
  if (m.IsNull()) return;
  YAML::Node n = m[key];
  if (!n.IsDefined()) return;
  if (n.IsNull()) {
    *out = 0;
    return;
  }
  if (!n.IsScalar() || n.Tag() == "!") TypeError(n, "int");
  std::optional<int64_t> v = ParseBase10(n.Scalar());
  if (!v) TypeError(n, "int");
  *out = *v;
}

std::string Emit(const std::vector<std::pair<const char*, std::string>>& texts, const char* int_key = nullptr,
                 int64_t int_value = 0) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [k, v] : texts) out << YAML::Key << k << YAML::Value << v;
  if (int_key) out << YAML::Key << int_key << YAML::Value << int_value;
  out << YAML::EndMap;
  if (!out.good()) throw kelog::Error("yaml: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace

std::optional<cfgOpenapi> ReadOpenapiCfg(const std::string& path) {
  std::optional<std::string> text = Slurp(path);
  if (!text) return std::nullopt;
  YAML::Node root = Root(*text, "service.cfgOpenapi");
  cfgOpenapi c;
  GetText(root, "station_hb", &c.StationHb);
  GetText(root, "ircam_hb", &c.IrcamHb);
  GetText(root, "ircam_data", &c.IrcamData);
  GetText(root, "iot_hb", &c.IotHb);
  GetText(root, "iot_data", &c.IotData);
  return c;
}

std::string EncodeOpenapiCfg(const cfgOpenapi& c) {
  return Emit({{"station_hb", c.StationHb},
               {"ircam_hb", c.IrcamHb},
               {"ircam_data", c.IrcamData},
               {"iot_hb", c.IotHb},
               {"iot_data", c.IotData}});
}

void WriteOpenapiCfg(const std::string& path, const cfgOpenapi& c) {
  sys::WriteFileDurably(path, EncodeOpenapiCfg(c));
}

boost::json::object OpenapiCfgJson(const cfgOpenapi& c) {
  boost::json::object o;
  o["station_hb"] = c.StationHb;
  o["ircam_hb"] = c.IrcamHb;
  o["ircam_data"] = c.IrcamData;
  o["iot_hb"] = c.IotHb;
  o["iot_data"] = c.IotData;
  return o;
}

std::optional<basicCfg> ReadMonitorCfg(const std::string& path) {
  std::optional<std::string> text = Slurp(path);
  if (!text) return std::nullopt;
  YAML::Node root = Root(*text, "service.basicCfg");
  basicCfg c;
  c.status = 1;
  GetText(root, "name", &c.name);
  GetText(root, "addr", &c.addr);
  GetInt(root, "status", &c.status);
  return c;
}

std::string EncodeMonitorCfg(const basicCfg& c) { return Emit({{"name", c.name}, {"addr", c.addr}}, "status", c.status); }

void WriteMonitorCfg(const std::string& path, const basicCfg& c) {
  sys::WriteFileDurably(path, EncodeMonitorCfg(c));
}

boost::json::object MonitorCfgJson(const basicCfg& c) {
  boost::json::object o;
  o["name"] = c.name;
  o["addr"] = c.addr;
  o["status"] = c.status;
  return o;
}

}  // namespace openapi

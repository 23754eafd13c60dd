#include "service/config.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelog/error.h"
#include "sys/file.h"

namespace service {

std::string Config::absPath(const std::string& p) const {
  if (!p.empty() && p[0] == '/') return p;
  return sys::JoinPath(sys::DirName(file), p);
}

namespace {

std::string Where(const YAML::Node& n) { return "line " + std::to_string(n.Mark().line + 1); }

[[noreturn]] void TypeError(const YAML::Node& n, const char* want) {
  std::string got = n.IsScalar() ? "!!str `" + n.Scalar() + "`" : (n.IsSequence() ? "!!seq" : "!!map");
  throw kelog::Error("yaml: unmarshal errors:\n  " + Where(n) + ": cannot unmarshal " + got + " into " + want);
}

// A present key replaces the field, an empty (null) value included, which sets the zero value.
void Get(const YAML::Node& m, const char* key, std::string* out) {
  YAML::Node n = m[key];
  if (!n.IsDefined()) return;
  if (n.IsNull()) {
    out->clear();
    return;
  }
  if (!n.IsScalar()) TypeError(n, "string");
  *out = n.Scalar();
}

void Get(const YAML::Node& m, const char* key, int64_t* out) {
  YAML::Node n = m[key];
  if (!n.IsDefined()) return;
  if (n.IsNull()) {
    *out = 0;
    return;
  }
  if (!n.IsScalar()) TypeError(n, "int");
  const std::string& s = n.Scalar();
  // Decimal, 0x hex, 0o/leading-0 octal as YAML 1.2 core; underscores are not allowed.
  try {
    size_t used = 0;
    int base = 10;
    std::string digits = s;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      neg = digits[0] == '-';
      digits = digits.substr(1);
    }
    if (digits.rfind("0x", 0) == 0) {
      base = 16;
      digits = digits.substr(2);
    } else if (digits.rfind("0o", 0) == 0) {
      base = 8;
      digits = digits.substr(2);
    }
    if (digits.empty() || !isalnum(static_cast<unsigned char>(digits[0]))) TypeError(n, "int");
    long long v = std::stoll(digits, &used, base);
    if (used != digits.size()) TypeError(n, "int");
    *out = neg ? -v : v;
  } catch (const std::logic_error&) {
    TypeError(n, "int");
  }
}

void Get(const YAML::Node& m, const char* key, bool* out) {
  YAML::Node n = m[key];
  if (!n.IsDefined()) return;
  if (n.IsNull()) {
    *out = false;
    return;
  }
  if (!n.IsScalar()) TypeError(n, "bool");
  const std::string& s = n.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") {
    *out = true;
  } else if (s == "false" || s == "False" || s == "FALSE") {
    *out = false;
  } else {
    TypeError(n, "bool");
  }
}

// A list of texts; a single text counts as a list of one; null empties it.
void Get(const YAML::Node& m, const char* key, std::vector<std::string>* out) {
  YAML::Node n = m[key];
  if (!n.IsDefined()) return;
  out->clear();
  if (n.IsNull()) return;
  if (n.IsScalar()) {
    out->push_back(n.Scalar());
    return;
  }
  if (!n.IsSequence()) TypeError(n, "[]string");
  for (const YAML::Node& item : n) {
    if (!item.IsScalar()) TypeError(item, "string");
    out->push_back(item.Scalar());
  }
}

YAML::Node Section(const YAML::Node& root, const char* key) {
  YAML::Node n = root[key];
  if (!n.IsDefined() || n.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!n.IsMap()) TypeError(n, "map");
  return n;
}

void Decode(const YAML::Node& root, Config* c) {
  if (root.IsNull()) return;
  if (!root.IsMap()) TypeError(root, "config");
  Get(root, "addr", &c->Addr);
  Get(root, "port", &c->Port);
  YAML::Node lg = Section(root, "logging");
  Get(lg, "debug", &c->Logging.Debug);
  Get(lg, "path", &c->Logging.Path);
  Get(lg, "split", &c->Logging.Split);
  Get(lg, "keep", &c->Logging.Keep);
  YAML::Node h = Section(root, "http");
  Get(h, "cors", &c->HTTP.CORS);
  Get(h, "port", &c->HTTP.Port);
  Get(h, "read_timeout", &c->HTTP.ReadTimeout);
  Get(h, "write_timeout", &c->HTTP.WriteTimeout);
  Get(h, "trusted_proxies", &c->HTTP.TrustedProxies);
  Get(h, "cors_origins", &c->HTTP.CorsOrigins);
  YAML::Node g = Section(root, "gui");
  Get(g, "users_path", &c->GUICfgs.UsersPath);
  Get(g, "admin_path", &c->GUICfgs.AdminPath);
  Get(root, "mediapath", &c->MediaPath);
  Get(root, "downloadpath", &c->DownloadPath);
  Get(root, "torv_path", &c->TorvPath);
  Get(root, "fserve_path", &c->FservePath);
  Get(root, "fserve_dst_path", &c->FserveDstPath);
  Get(root, "fserve_cache_path", &c->FserveCachePath);
  Get(root, "torv_host", &c->TorvHost);
  Get(root, "fserve_addr", &c->FserveAddr);
  Get(root, "db_host", &c->DBHost);
  Get(root, "db_pass", &c->DBPass);
  Get(root, "db_user", &c->DBUser);
  Get(root, "db_name", &c->DBName);
  YAML::Node u = Section(root, "dlogin");
  Get(u, "user", &c->User.User);
  Get(u, "name", &c->User.Name);
  Get(u, "pass", &c->User.Pass);
  Get(root, "del_resource_ts", &c->DelResourceTs);
  Get(root, "monitor_cfg", &c->MonitorCfg);
  Get(root, "openapi_cfg", &c->OpenApiCfg);
  Get(root, "del_resource", &c->DelResource);
  Get(root, "mqtt_url", &c->MqttUrl);
  Get(root, "sensorpath", &c->SensorPath);
  Get(root, "link_key", &c->LinkKey);
  Get(root, "link_ttl", &c->LinkTtl);
  YAML::Node m = Section(root, "metrics");
  Get(m, "enabled", &c->Metrics.Enabled);
  Get(m, "token", &c->Metrics.Token);
  YAML::Node au = Section(root, "audit");
  Get(au, "keep_days", &c->Audit.KeepDays);
  YAML::Node dl = Section(root, "downloads");
  Get(dl, "max_pending_per_user", &c->Downloads.MaxPendingPerUser);
  YAML::Node in = Section(root, "ingest");
  Get(in, "max_unpacked_bytes", &c->Ingest.MaxUnpackedBytes);
  Get(in, "failed_max_bytes", &c->Ingest.FailedMaxBytes);
  YAML::Node ob = Section(root, "outbound");
  Get(ob, "allow_private", &c->Outbound.AllowPrivate);
  Get(in, "batch", &c->Ingest.Batch);
  YAML::Node cl = Section(root, "cluster");
  Get(cl, "instance", &c->Cluster.Instance);
  Get(cl, "workers", &c->Cluster.Workers);
  Get(cl, "lease_seconds", &c->Cluster.LeaseSeconds);
  Get(cl, "mqtt_client_id", &c->Cluster.MqttClientId);
}

std::string WorkingDir() {
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) throw std::system_error(errno, std::generic_category(), "getwd");
  return buf;
}

}  // namespace

void CheckConfigNesting(std::string_view text) {
  // One pass over the lines. `levels` holds the columns of the open block nodes; `flow` the
  // open flow brackets. A line that starts inside a flow collection or a quoted scalar is
  // continuation text and opens no block level.
  std::vector<size_t> levels;
  int flow = 0;
  char quote = 0;             // ' or " while inside a quoted scalar
  long block_scalar = -1;     // indentation of the line that opened a | or > scalar, else -1
  size_t line_no = 0;
  size_t pos = 0;
  auto refuse = [&] {
    throw kelog::Error("yaml: line " + std::to_string(line_no) + ": nesting deeper than " +
                       std::to_string(kMaxConfigNesting) + " levels");
  };
  // YAML allows no C0 control character but tab and line breaks, and yaml-cpp reads some of
  // them as blanks, which would put its tokens where this count sees none.
  for (size_t k = 0; k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7f) {
      line_no = static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(k), '\n')) + 1;
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", b);
      throw kelog::Error("yaml: line " + std::to_string(line_no) + ": control character " + hex + " in the text");
    }
  }
  if (text.starts_with("\xEF\xBB\xBF")) pos = 3;  // a byte order mark is no node
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    size_t indent = line.find_first_not_of(' ');
    const bool blank = indent == std::string_view::npos || (line[indent] == '#' && quote == 0);
    if (block_scalar >= 0) {
      // A block scalar's content is any blank line or any line indented past its key.
      if (blank || static_cast<long>(indent) > block_scalar) continue;
      block_scalar = -1;
    }
    if (blank) continue;

    size_t i = indent;
    if (flow == 0 && quote == 0) {
      while (!levels.empty() && levels.back() > indent) levels.pop_back();
      if (levels.empty() || levels.back() < indent) levels.push_back(indent);
    }
    if (static_cast<int>(levels.size()) + flow > kMaxConfigNesting) refuse();

    // The rest of the line: quotes, comments, flow brackets, block scalar headers and
    // indicators whose value starts a nested node on the same line. A quote or a block
    // scalar header counts only where a node begins (a quote inside a plain scalar, as in
    // "it's", is text), so no plain text can hide the lines after it from the count.
    bool at_node_start = quote == 0;
    bool after_node = false;  // a quoted scalar or a flow collection just ended outside flow
    if (flow == 0 && quote == 0 && indent == 0 && (line.starts_with("---") || line.starts_with("...")) &&
        (line.size() == 3 || line[3] == ' ' || line[3] == '\t')) {
      i = 3;  // a document marker; what follows it on the line starts a node
      levels.assign(1, 0);
    }
    char prev = ' ';
    for (; i < line.size(); prev = line[i], ++i) {
      const char ch = line[i];
      if (quote == '\'') {
        if (ch == '\'') {
          if (i + 1 < line.size() && line[i + 1] == '\'') {
            ++i;  // '' is an escaped quote
          } else {
            quote = 0;
            after_node = flow == 0;
          }
        }
        continue;
      }
      if (quote == '"') {
        if (ch == '\\') {
          if (i + 1 < line.size()) ++i;  // the escaped character; a line break ends the escape
        } else if (ch == '"') {
          quote = 0;
          after_node = flow == 0;
        }
        continue;
      }
      if (ch == ' ' || ch == '\t') continue;
      if (ch == '#' && (prev == ' ' || prev == '\t')) break;
      const bool followed_by_blank = i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t';
      if (ch == ',' && flow == 0 && (at_node_start || after_node)) {
        // Never valid YAML, and yaml-cpp 0.7 loops allocating without end on a "," where a
        // document's node begins or after a document's quoted or flow node.
        throw kelog::Error("yaml: line " + std::to_string(line_no) + ": ',' outside a flow collection");
      }
      if (after_node && ch != ':') {
        // Only a ":" may follow a quoted or flow node outside flow (it was a key); yaml-cpp
        // reads some other texts there in ways this count cannot follow.
        throw kelog::Error("yaml: line " + std::to_string(line_no) + ": text after a quoted or flow node");
      }
      after_node = false;
      if ((ch == '&' || ch == '!') && at_node_start) {
        // Anchor or tag: the node itself follows. A blank or a flow indicator ends its name.
        while (i + 1 < line.size() && std::string_view(" \t,[]{}").find(line[i + 1]) == std::string_view::npos) ++i;
        continue;
      }
      if ((ch == '"' || ch == '\'') && at_node_start) {
        quote = ch;
        at_node_start = false;
      } else if (ch == '[' || ch == '{') {
        if (++flow + static_cast<int>(levels.size()) > kMaxConfigNesting) refuse();
        at_node_start = true;
      } else if (ch == ']' || ch == '}') {
        if (flow > 0) --flow;
        at_node_start = false;
        after_node = flow == 0;
      } else if (flow > 0 && (ch == ',' || ch == ':' || ch == '?')) {
        at_node_start = true;
      } else if ((ch == '|' || ch == '>') && flow == 0 && at_node_start) {
        block_scalar = static_cast<long>(indent);
        break;
      } else if (flow == 0 && (ch == ':' || ch == '-' || ch == '?') && followed_by_blank) {
        // "a: - b" or "- a: - b" may reach the parser as nested nodes: each such indicator
        // counts as a level of its own.
        levels.push_back(i + 1);
        if (static_cast<int>(levels.size()) + flow > kMaxConfigNesting) refuse();
        at_node_start = true;
      } else {
        at_node_start = false;
      }
    }
  }
}

void DecodeConfigText(std::string_view text, Config* c) {
  CheckConfigNesting(text);
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    throw kelog::Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  if (docs.empty()) throw kelog::Error("EOF");
  Decode(docs[0], c);
}

void ReadConfig(const std::string& path, Config* c) {
  c->Port = 80;
  c->HTTP.ReadTimeout = 60;
  c->HTTP.WriteTimeout = 60;
  c->DelResourceTs = 2592000;
  c->DelResource = "0";
  c->TorvHost = "http://127.0.0.1:2271";
  c->MqttUrl = "tcp://127.0.0.1:1883";

  if (!path.empty()) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "open " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    DecodeConfigText(ss.str(), c);
    c->file = path[0] == '/' ? sys::CleanPath(path) : sys::JoinPath(WorkingDir(), path);
  } else {
    // The working directory stands in for the file, so its parent is the base of relative paths.
    c->file = WorkingDir();
  }

  c->MediaPath = c->absPath(c->MediaPath);
  sys::MkdirAll(c->MediaPath, 0755);
  c->DownloadPath = c->absPath(c->DownloadPath);
  sys::MkdirAll(c->DownloadPath, 0755);
  c->SensorPath = sys::JoinPath(c->absPath(c->SensorPath), "sensor");
  sys::MkdirAll(c->SensorPath, 0755);
  if (c->FservePath.empty()) c->FservePath = "dfs";
  c->FservePath = c->absPath(c->FservePath);
  sys::MkdirAll(c->FservePath, 0777);
  if (c->FserveAddr.empty()) c->FserveAddr = "http://127.0.0.1:8080/";
  if (c->MonitorCfg.empty()) c->MonitorCfg = "monitor.yaml";
  c->MonitorCfg = c->absPath(c->MonitorCfg);
  if (c->OpenApiCfg.empty()) c->OpenApiCfg = "openapi.yaml";
  c->OpenApiCfg = c->absPath(c->OpenApiCfg);
  if (c->Logging.Split == 0) c->Logging.Split = 1048576;
  if (c->Logging.Keep == 0) c->Logging.Keep = 10;
  if (c->Logging.Path.empty()) c->Logging.Path = "logs";
  c->Logging.Path = c->absPath(c->Logging.Path);
}

}  // namespace service

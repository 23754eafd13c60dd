/*
 * Reads the alerts and map sections of a YAML configuration into Settings. It starts from the
 * struct's defaults and overwrites only the keys that are present. The helpers treat an absent or
 * null node as unset and raise kelog::Error, naming the node's line, for a value of the wrong
 * kind. ReadSettings loads a regular file whole and parses its text, and Find serves here to
 * refuse a URL listed twice.
 */
#include "alerts/settings.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "kelog/kelog.h"

namespace alerts {

namespace {

// Marks count lines from zero, so the message adds one.
[[noreturn]] void Bad(const YAML::Node& n, const std::string& what) {
  throw kelog::Error("configuration: line " + std::to_string(n.Mark().line + 1) + ": " + what);
}

std::string Text(const YAML::Node& n, const char* name) {
  if (!n.IsDefined() || n.IsNull()) return "";
  if (!n.IsScalar()) Bad(n, std::string(name) + " must be a text");
  return n.Scalar();
}

std::chrono::seconds Seconds(const YAML::Node& n, const char* name, std::chrono::seconds fallback) {
  if (!n.IsDefined() || n.IsNull()) return fallback;
  if (!n.IsScalar()) Bad(n, std::string(name) + " must be a number of seconds");
  try {
    size_t used = 0;
    long long v = std::stoll(n.Scalar(), &used, 10);
    // The parsed part must cover the whole scalar, so "60s" and "-5" are refused, and stoll's own
    // failures on non-digits or overflow land in the catch below.
    if (used != n.Scalar().size() || v < 0) Bad(n, std::string(name) + " must be a number of seconds");
    return std::chrono::seconds(v);
  } catch (const std::logic_error&) {
    Bad(n, std::string(name) + " must be a number of seconds");
  }
}

YAML::Node Map(const YAML::Node& parent, const char* key) {
  YAML::Node n = parent[key];
  // An absent or null section becomes an empty map, so lookups in it find nothing and the defaults
  // stand.
  if (!n.IsDefined() || n.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!n.IsMap()) Bad(n, std::string(key) + " must be a map");
  return n;
}

bool HttpUrl(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

}  // namespace

const Webhook* Settings::Find(const std::string& url) const {
  for (const Webhook& w : webhooks)
    if (w.url == url) return &w;
  return nullptr;
}

Settings ParseSettings(const std::string& yaml_text) {
  Settings s;
  YAML::Node root;
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(yaml_text);
    // Only the first document of a multi-document text is read, and an empty text or an empty
    // first document yields the defaults.
    if (docs.empty() || docs[0].IsNull()) return s;
    root = docs[0];
  } catch (const YAML::Exception& e) {
    throw kelog::Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  if (!root.IsMap()) return s;  // the main reader reports a malformed file

  YAML::Node a = Map(root, "alerts");
  s.quiet_period = Seconds(a["quiet_period"], "alerts.quiet_period", s.quiet_period);
  s.interval = Seconds(a["interval"], "alerts.interval", s.interval);
  // Seconds already refuses negatives, so this refuses an explicit 0.
  if (s.interval.count() < 1) Bad(a["interval"], "alerts.interval must be at least 1");
  YAML::Node hooks = a["webhooks"];
  if (hooks.IsDefined() && !hooks.IsNull()) {
    if (!hooks.IsSequence()) Bad(hooks, "alerts.webhooks must be a list");
    for (const YAML::Node& h : hooks) {
      Webhook w;
      if (h.IsScalar()) {
        w.url = h.Scalar();
      } else if (h.IsMap()) {
        w.url = Text(h["url"], "url");
        w.secret = Text(h["secret"], "secret");
      } else {
        Bad(h, "a webhook is a URL or a map with url and secret");
      }
      if (!HttpUrl(w.url)) Bad(h, "a webhook needs an http or https url");
      // Duplicates are found by exact text, so the same endpoint with a trailing slash counts as a
      // second webhook.
      if (s.Find(w.url)) Bad(h, "webhook listed twice: " + w.url);
      s.webhooks.push_back(std::move(w));
    }
  }

  YAML::Node tiles = Map(Map(root, "map"), "tiles");
  s.tiles.url = Text(tiles["url"], "map.tiles.url");
  s.tiles.attribution = Text(tiles["attribution"], "map.tiles.attribution");
  return s;
}

Settings ReadSettings(const std::string& path) {
  struct stat st {};
  // A missing path, an empty path or a directory gives the defaults; only a regular file that
  // cannot be opened raises.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Settings{};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw kelog::Error("open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseSettings(ss.str());
}

}  // namespace alerts

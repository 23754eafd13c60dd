/*
 * Parses the YAML configuration into Settings. Absent or null keys keep the defaults of Settings,
 * and malformed values raise kelog::Error with a 1-based line number. ReadSettings reads the file,
 * treating a missing one as defaults, and resolves a relative species path against the file's
 * directory. ParseSettings does the validation through the Text, Number, Whole and Map helpers.
 */
#include "biodiv/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "kelog/kelog.h"

namespace biodiv {

namespace {

// YAML marks count lines from 0, so one is added to report a 1-based line number.
[[noreturn]] void Bad(const YAML::Node& n, const std::string& what) {
  throw kelog::Error("configuration: line " + std::to_string(n.Mark().line + 1) + ": " + what);
}

// A scalar is returned as its text even when it looks like a number. A map or a list raises.
std::string Text(const YAML::Node& n, const char* name, const std::string& fallback) {
  if (!n.IsDefined() || n.IsNull()) return fallback;
  if (!n.IsScalar()) Bad(n, std::string(name) + " must be a text");
  return n.Scalar();
}

double Number(const YAML::Node& n, const char* name, double fallback) {
  if (!n.IsDefined() || n.IsNull()) return fallback;
  if (!n.IsScalar()) Bad(n, std::string(name) + " must be a number");
  try {
    size_t used = 0;
    // The whole scalar must be used, so "12m" and "1e3x" are refused. stod's invalid_argument and
    // out_of_range both derive from logic_error, so the catch below handles both.
    double v = std::stod(n.Scalar(), &used);
    if (used != n.Scalar().size() || !std::isfinite(v)) Bad(n, std::string(name) + " must be a number");
    return v;
  } catch (const std::logic_error&) {
    Bad(n, std::string(name) + " must be a number");
  }
}

int64_t Whole(const YAML::Node& n, const char* name, int64_t fallback) {
  double v = Number(n, name, static_cast<double>(fallback));
  // The accepted values are whole numbers from 1 to 1e9: 2.5, 0 and 1e10 are refused. The fallback
  // passes the same test.
  if (v != std::floor(v) || v < 1 || v > 1e9) Bad(n, std::string(name) + " must be a whole number of at least 1");
  return static_cast<int64_t>(v);
}

YAML::Node Map(const YAML::Node& parent, const char* key) {
  YAML::Node n = parent[key];
  // A missing or null section becomes an empty map, so every lookup inside it is undefined and
  // takes its fallback.
  if (!n.IsDefined() || n.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!n.IsMap()) Bad(n, std::string(key) + " must be a map");
  return n;
}

}  // namespace

bool Settings::Sensitive(const std::string& scientific) const {
  // The match is exact and case-sensitive against the configured scientific names.
  return std::find(sensitive.begin(), sensitive.end(), scientific) != sensitive.end();
}

Settings ParseSettings(const std::string& yaml_text) {
  Settings s;
  YAML::Node root;
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(yaml_text);
    // Only the first YAML document is read. Empty text, or a null first document, yields the
    // defaults.
    if (docs.empty() || docs[0].IsNull()) return s;
    root = docs[0];
  } catch (const YAML::Exception& e) {
    throw kelog::Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  // A root that is not a map is not an error; it yields the defaults.
  if (!root.IsMap()) return s;

  s.species_path = Text(Map(root, "species")["path"], "species.path", "");
  s.event_gap_s = Whole(Map(root, "events")["gap_s"], "events.gap_s", s.event_gap_s);
  YAML::Node dep = Map(root, "deployments");
  s.move_m = Number(dep["move_m"], "deployments.move_m", s.move_m);
  // The default value is checked too. A value of 0 or -5 is refused.
  if (!(s.move_m > 0)) Bad(dep["move_m"], "deployments.move_m must be above 0");
  s.independence_min = Whole(Map(root, "reports")["independence_min"], "reports.independence_min", s.independence_min);

  YAML::Node c = Map(root, "camtrapdp");
  s.title = Text(c["title"], "camtrapdp.title", s.title);
  s.project_title = Text(c["project"], "camtrapdp.project", s.project_title);
  s.sampling_design = Text(c["sampling_design"], "camtrapdp.sampling_design", s.sampling_design);
  static const char* kDesigns[] = {"simpleRandom", "systematicRandom", "clusteredRandom",
                                   "experimental", "targeted", "opportunistic"};
  // This check also runs when the key is absent, so the default design must be one of the six.
  if (std::none_of(std::begin(kDesigns), std::end(kDesigns), [&](const char* d) { return s.sampling_design == d; })) {
    Bad(c["sampling_design"], "camtrapdp.sampling_design: unknown design " + s.sampling_design);
  }
  YAML::Node people = c["contributors"];
  if (people.IsDefined() && !people.IsNull()) {
    if (!people.IsSequence()) Bad(people, "camtrapdp.contributors must be a list");
    for (const YAML::Node& p : people) {
      if (!p.IsMap()) Bad(p, "camtrapdp.contributors: each must be a map with a title");
      // Only the title is required. An empty role is accepted along with the five named roles.
      Contributor k{Text(p["title"], "title", ""), Text(p["email"], "email", ""), Text(p["role"], "role", ""),
                    Text(p["organization"], "organization", "")};
      if (k.title.empty()) Bad(p, "camtrapdp.contributors: each must have a title");
      static const char* kRoles[] = {"", "contact", "principalInvestigator", "rightsHolder", "publisher", "contributor"};
      if (std::none_of(std::begin(kRoles), std::end(kRoles), [&](const char* r) { return k.role == r; })) {
        Bad(p, "camtrapdp.contributors: unknown role " + k.role);
      }
      s.contributors.push_back(std::move(k));
    }
  }
  YAML::Node sens = c["sensitive"];
  if (sens.IsDefined() && !sens.IsNull()) {
    if (!sens.IsSequence()) Bad(sens, "camtrapdp.sensitive must be a list of scientific names");
    // Each entry must be a scalar; a null entry is kept as an empty name.
    for (const YAML::Node& n : sens) s.sensitive.push_back(Text(n, "camtrapdp.sensitive", ""));
  }
  return s;
}

Settings ReadSettings(const std::string& path) {
  struct stat st {};
  // A missing path, or one that is not a regular file, gives the defaults without raising.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Settings{};
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  Settings s = ParseSettings(ss.str());
  // A relative species path is resolved against the configuration's directory. With
  // /etc/x/biodiv.yaml, "species.yaml" becomes "/etc/x/species.yaml". A configuration path with no
  // slash gives "./species.yaml".
  if (!s.species_path.empty() && s.species_path[0] != '/') {
    size_t slash = path.rfind('/');
    s.species_path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + s.species_path;
  }
  return s;
}

}  // namespace biodiv

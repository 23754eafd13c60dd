// Settings of the biodiversity data (deployments, events, observations, the Camtrap DP export
// and the survey reports), read once at start-up from the configuration file and handed to
// the endpoints, the ingestion hook and the packer. Nothing here reads the file later.
//
//   species:
//     path: species.csv            # CSV list of species; empty: the list compiled in
//   events:
//     gap_s: 120                   # photos closer than this (seconds) form one event
//   deployments:
//     move_m: 50                   # a camera moved farther (metres) starts a new deployment
//   reports:
//     independence_min: 30         # minutes between two independent detections
//   camtrapdp:
//     title: "..."                 # package title
//     project: "..."               # project title
//     sampling_design: opportunistic
//     contributors:                # list of {title, email, role, organization}
//       - title: 保护区管理局
//         role: rightsHolder
//     sensitive: [Panthera pardus] # species whose deployments are exported at 0.1 degrees
#pragma once

#include <string>
#include <vector>

namespace biodiv {

struct Contributor {
  std::string title;
  std::string email;
  std::string role;  // one of the Camtrap DP roles; empty leaves it out
  std::string organization;
};

struct Settings {
  std::string species_path;  // absolute, or empty for the compiled-in list
  int64_t event_gap_s = 120;
  double move_m = 50;
  int64_t independence_min = 30;

  std::string title = "Camera trap data";
  std::string project_title = "Camera trap survey";
  std::string sampling_design = "opportunistic";
  std::vector<Contributor> contributors;  // none configured: one "ranvel" contributor
  std::vector<std::string> sensitive;     // scientific names

  // Not of these sections: the file server's URL prefix of photos and its storage root
  // (originals below their hash path), set by start-up from the main keys.
  std::string fserve_addr;
  std::string dst_path;
  std::string media_path;  // report workbooks, handed out by signed links naming addr
  std::string addr;

  bool Sensitive(const std::string& scientific) const;
};

// The sections above of a configuration text; missing keys keep their defaults. Raises
// kelog::Error on YAML that does not parse, a value of the wrong kind, a gap or independence
// below 1, a move distance not above 0 or a sampling design Camtrap DP does not know.
// species.path stays as written.
Settings ParseSettings(const std::string& yaml_text);

// ParseSettings of the configuration file at path, with species.path taken against the file's
// directory; the defaults when path is not a regular file.
Settings ReadSettings(const std::string& path);

}  // namespace biodiv

// The endpoints of the biodiversity data in the user console:
//   /api/ui/species      GET q: the species list searched by any name or pinyin initials
//   /api/ui/deployment   GET list (zorid, from, to; paged); POST id and fields: edit one
//   /api/ui/observation  GET list (filters; untagged=1: events without observations);
//                        POST: add, change (id) or remove (id, delete) an observation
//   /api/ui/report       GET kind=rai|activity (export=1: XLSX)
//   /api/ui/camtrapdp    POST: queue a Camtrap DP package in the download list
// Every one needs a valid token `t`; every edit records the token's user.
#pragma once

#include <string>

#include "biodiv/settings.h"
#include "biodiv/taxon_list.h"
#include "http/message.h"
#include "ruta/parser.h"
#include "sys/clock.h"

namespace biodiv {

struct apiSpecies : ruta::Parser {
  apiSpecies();
  void ServeHTTP(http::Response& w, http::Request& r);
  const SpeciesList* species = nullptr;  // borrowed; set before serving
};

struct apiDeployment : ruta::Parser {
  apiDeployment();
  void ServeHTTP(http::Response& w, http::Request& r);
};

struct apiObservation : ruta::Parser {
  apiObservation();
  void ServeHTTP(http::Response& w, http::Request& r);
  const SpeciesList* species = nullptr;  // borrowed; set before serving
  std::string fserve_addr;               // URL prefix of photo files
  const sys::Clock* clock = &sys::RealClock();
};

// /api/ui/report: kind=rai (per deployment and species: trap days, independent detections,
// RAI) or kind=activity (independent detections per species and local hour); filters zorid,
// deployment, from, to; export=1 writes the rows as XLSX in the media directory and answers
// its signed link.
struct apiReport : ruta::Parser {
  apiReport();
  void ServeHTTP(http::Response& w, http::Request& r);
  Settings settings;                     // independence interval, media directory, addr
  const SpeciesList* species = nullptr;  // borrowed; set before serving
  const sys::Clock* clock = &sys::RealClock();
};

}  // namespace biodiv

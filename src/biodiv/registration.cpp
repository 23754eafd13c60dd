/*
 * Mounts the biodiversity endpoints on a mux. The species list and each endpoint object are
 * function-local statics, so the list pointer given to the endpoints stays valid for the whole
 * process.
 */
#include "biodiv/registration.h"

#include "biodiv/api_ui_biodiv.h"
#include "biodiv/camtrapdp.h"
#include "biodiv/placement.h"
#include "http/mux.h"
#include "ruta/handler.h"

namespace biodiv {

void RegisterBiodivEndpoints(http::ServeMux& mux, const Settings& settings, const std::string& fserve_addr) {
  // The list is loaded on the first call only.
  static const SpeciesList list = LoadSpecies(settings.species_path);
  static apiSpecies species;
  species.species = &list;
  ruta::Register(species, mux);
  static apiDeployment deployment;
  ruta::Register(deployment, mux);
  static apiObservation observation;
  observation.species = &list;
  observation.fserve_addr = fserve_addr;
  ruta::Register(observation, mux);
  static apiReport report;
  // The report endpoint holds its own copy of the settings.
  report.settings = settings;
  report.species = &list;
  ruta::Register(report, mux);
  static apiCamtrapDp camtrapdp;
  ruta::Register(camtrapdp, mux);
  RegisterCamtrapDpPacking(settings, list);
}

void StartBiodiv(const Settings& settings) { StartBackfill(settings); }

}  // namespace biodiv

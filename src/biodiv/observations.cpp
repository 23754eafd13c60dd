/*
 * Small helpers over the observation vocabulary, plus one read. SpeciesOfResources gathers, for
 * each photo, the names from event-level observations of the photo's event and from media-level
 * observations of the photo itself, and returns them grouped by resource.
 */
#include "biodiv/observations.h"

#include <algorithm>

#include "sqlet/sqlet.h"

namespace biodiv {

bool IsObservationType(std::string_view t) {
  // This is an exact match against the six spellings in kObservationTypes.
  return std::find(std::begin(kObservationTypes), std::end(kObservationTypes), t) != std::end(kObservationTypes);
}

// Any text other than these two counts as having a count, including text that is not an
// observation type at all.
bool TypeHasCount(std::string_view t) { return t != "blank" && t != "unclassified"; }

std::map<std::string, std::vector<std::string>> SpeciesOfResources(sqlet::Operator& db,
                                                                   const std::vector<std::string>& resource_ids) {
  std::map<std::string, std::vector<std::string>> out;
  // An empty request returns an empty map without querying.
  if (resource_ids.empty()) return out;
  std::string in;
  sqlet::Args args;
  for (const std::string& id : resource_ids) {
    in += in.empty() ? "?" : ",?";
    args.emplace_back(id);
  }
  // The IN list appears twice in the query and the placeholders are positional, so the ids are
  // bound twice in the same order.
  sqlet::Args twice = args;
  twice.insert(twice.end(), args.begin(), args.end());
  sqlet::Rows rows = db.Query(
      "SELECT m.resource_id AS rid, o.scientific_name AS sn FROM bio_media m JOIN observation o "
      "ON o.level='event' AND o.event_id=m.event_id WHERE m.resource_id IN (" + in + ") AND o.scientific_name<>'' "
      "UNION SELECT o.resource_id AS rid, o.scientific_name AS sn FROM observation o "
      "WHERE o.level='media' AND o.resource_id IN (" + in + ") AND o.scientific_name<>''",
      twice);
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    out[r.Str("rid")].push_back(r.Str("sn"));
    return true;
  });
  // After this step each resource's names are in ascending order with no repeats.
  for (auto& [id, names] : out) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
  return out;
}

}  // namespace biodiv

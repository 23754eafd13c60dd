// The observation table: species tags of events and photos, the vocabulary Camtrap DP gives
// them, and the reads other subsystems make (the species of photos in the resource grid).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sqlet {
class Operator;
}

namespace biodiv {

// observation.type, as Camtrap DP spells it.
inline constexpr std::string_view kObservationTypes[] = {"animal", "human", "vehicle", "blank", "unknown", "unclassified"};
inline constexpr std::string_view kLifeStages[] = {"", "adult", "subadult", "juvenile"};
inline constexpr std::string_view kSexes[] = {"", "female", "male"};

bool IsObservationType(std::string_view t);
// Whether a count belongs to observations of this type (not blank, not unclassified).
bool TypeHasCount(std::string_view t);

// The scientific names observed on each of resource_ids (event-level observations of the
// photo's event and media-level ones of the photo), sorted and without repeats; resources
// without any are left out. Raises on a database failure.
std::map<std::string, std::vector<std::string>> SpeciesOfResources(sqlet::Operator& db,
                                                                   const std::vector<std::string>& resource_ids);

}  // namespace biodiv

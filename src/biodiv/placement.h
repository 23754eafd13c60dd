// Placing photos into deployments and events in the database: the hook ingestion calls for
// every new photo, inside its own transaction, and the one-time backfill of photos stored
// before this subsystem existed. The rules are those of grouping.h.
//
// Tables written: bio_deployment, bio_event, bio_media. The camera's deployment and event
// rows are read FOR UPDATE, so two writers placing photos of one camera take turns; photos
// of different cameras do not wait for each other.
#pragma once

#include <cstdint>
#include <string>

#include "biodiv/settings.h"

namespace sqlet {
class Operator;
class Pool;
}  // namespace sqlet

namespace biodiv {

struct PhotoIn {
  std::string resource_id;  // resource.id
  int64_t zorid = 0;
  std::string place_date;   // resource.place_date
  int64_t shoot_ts = 0;     // Unix seconds
};

// Gives the photo its deployment and event (bio_media row). A photo that has one already is
// left as it is, so a redo after a crash, or a standard image replaced by its HD image
// under the same id, changes nothing. The camera's position is the device registry's now.
// REQUIRES: tx is a transaction. Raises on a database failure.
void PlacePhoto(sqlet::Operator& tx, const Settings& settings, const PhotoIn& photo);

// Whether the resource is a photo these tables group (standard or HD image).
bool IsPhotoLabel(const std::string& r_type_label);

// One batch of the backfill: up to `batch` photos of resource without a bio_media row, in
// shoot-time order, each placed in a transaction of its own. Returns how many it placed; 0
// means the backfill is done. Raises on a database failure (what was placed stays).
int BackfillBatch(sqlet::Pool& db, const Settings& settings, int batch);

// Starts the backfill worker: batches until none is left, then it ends. Call once at start.
void StartBackfill(const Settings& settings);

}  // namespace biodiv

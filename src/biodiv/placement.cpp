/*
 * Database side of the grouping. PlacePhoto reads the camera's registry position and its
 * deployment rows, asks ChooseDeployment, and writes the decision. It then reads the camera's
 * events near the shoot time, asks ChooseEvent, writes that decision, and finally writes the
 * photo's bio_media row, which marks it as placed. BackfillBatch feeds photos that have no
 * bio_media row through PlacePhoto, oldest shot first. StartBackfill runs BackfillBatch repeatedly
 * on a worker.
 */
#include "biodiv/placement.h"

#include <cstdlib>
#include <vector>

#include "base/store.h"
#include "biodiv/grouping.h"
#include "common/worker.h"
#include "kelog/kelog.h"
#include "sqlet/sqlet.h"
#include "sys/clock.h"

namespace biodiv {

namespace {

// If this query finds a row, PlacePhoto returns before writing anything, so placing the same photo
// twice has no effect.
constexpr std::string_view kSelectPlaced = "SELECT resource_id FROM bio_media WHERE resource_id=?";
// The registry position of a camera; JSON numbers or texts, either may be missing.
constexpr std::string_view kSelectPosition =
    "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.longitude')) AS lon, JSON_UNQUOTE(JSON_EXTRACT(props,'$.latitude')) AS lat "
    "FROM device WHERE zorid=?";
constexpr std::string_view kSelectDeployments =
    "SELECT id,place_date,longitude,latitude,start_ts,end_ts,closed FROM bio_deployment WHERE zorid=? FOR UPDATE";
constexpr std::string_view kInsertDeployment =
    "INSERT INTO bio_deployment (zorid,place_date,longitude,latitude,start_ts,end_ts,closed) VALUES (?,?,?,?,?,?,?)";
// This closes every open deployment of the camera, not only one.
constexpr std::string_view kCloseOpen = "UPDATE bio_deployment SET closed=1 WHERE zorid=? AND closed=0";
// LEAST and GREATEST only widen a span; a photo inside the span leaves it as it is.
constexpr std::string_view kWidenDeployment =
    "UPDATE bio_deployment SET start_ts=LEAST(start_ts,?),end_ts=GREATEST(end_ts,?) WHERE id=?";
// The IS NULL test means a position already stored is never overwritten.
constexpr std::string_view kFillPosition =
    "UPDATE bio_deployment SET longitude=?,latitude=? WHERE id=? AND longitude IS NULL";
// Events within reach of a photo at t (start - gap < t < end + gap), and whether each has
// observations.
constexpr std::string_view kSelectEventsNear =
    "SELECT e.id,e.start_ts,e.end_ts,EXISTS(SELECT 1 FROM observation o WHERE o.event_id=e.id) AS tagged "
    "FROM bio_event e WHERE e.zorid=? AND e.end_ts>? AND e.start_ts<? FOR UPDATE";
constexpr std::string_view kInsertEvent =
    "INSERT INTO bio_event (zorid,deployment_id,start_ts,end_ts) VALUES (?,?,?,?)";
constexpr std::string_view kWidenEvent =
    "UPDATE bio_event SET start_ts=LEAST(start_ts,?),end_ts=GREATEST(end_ts,?) WHERE id=?";
// Moves every photo of an absorbed event onto the event that is kept.
constexpr std::string_view kMoveMedia = "UPDATE bio_media SET event_id=? WHERE event_id=?";
constexpr std::string_view kDeleteEvent = "DELETE FROM bio_event WHERE id=?";
constexpr std::string_view kInsertMedia =
    "INSERT INTO bio_media (resource_id,zorid,shoot_ts,deployment_id,event_id) VALUES (?,?,?,?,?)";

// Photos of resource without a bio_media row, oldest shot first.
constexpr std::string_view kSelectUnplaced =
    "SELECT r.id,r.zorid,r.place_date,r.shoot_ts,r.r_type_label FROM resource r "
    "LEFT JOIN bio_media m ON m.resource_id=r.id "
    "WHERE m.resource_id IS NULL AND r.status=0 AND r.file_type=10 AND r.r_type_label IN ('标清图','高清图') "
    "ORDER BY r.shoot_ts,r.id LIMIT ?";

// A column that is missing, NULL, empty, not wholly a number (for example "12.5x"), or not finite
// gives nullopt.
std::optional<double> Number(const sqlet::Record& r, const char* col) {
  const sqlet::Value* v = r.Find(col);
  if (!v || v->IsNull()) return std::nullopt;
  std::string s = r.Str(col);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// A usable WGS84 position: both present, in range, and not the 0,0 of an unset device.
std::optional<Position> PositionOf(std::optional<double> lon, std::optional<double> lat) {
  if (!lon || !lat) return std::nullopt;
  if (*lon < -180 || *lon > 180 || *lat < -90 || *lat > 90 || (*lon == 0 && *lat == 0)) return std::nullopt;
  return Position{*lon, *lat};
}

// Yields SQL NULL when there is no position, otherwise the longitude or the latitude.
sqlet::Value Or(const std::optional<Position>& p, bool lon) {
  if (!p) return nullptr;
  return lon ? p->longitude : p->latitude;
}

}  // namespace

// These are the same two labels as in kSelectUnplaced's IN list.
bool IsPhotoLabel(const std::string& label) { return label == "标清图" || label == "高清图"; }

void PlacePhoto(sqlet::Operator& tx, const Settings& settings, const PhotoIn& photo) {
  if (tx.QueryRow(kSelectPlaced, {photo.resource_id})) return;
  std::optional<Position> here;
  // When the camera has no device row, or its position is unusable, here stays empty.
  if (auto dev = tx.QueryRow(kSelectPosition, {photo.zorid})) here = PositionOf(Number(*dev, "lon"), Number(*dev, "lat"));

  std::vector<DeploymentSpan> deps;
  {
    sqlet::Rows rows = tx.Query(kSelectDeployments, {photo.zorid});
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      // Stored positions also pass through PositionOf, so a stored 0,0 reads as no position.
      deps.push_back({r.Int("id"), r.Str("place_date"), PositionOf(Number(r, "longitude"), Number(r, "latitude")),
                      r.Int("start_ts"), r.Int("end_ts"), r.Int("closed") != 0});
      return true;
    });
  }
  const int64_t t = photo.shoot_ts;
  DeploymentChoice dc = ChooseDeployment(deps, {photo.place_date, here, t}, settings.move_m);
  int64_t deployment = dc.id;
  switch (dc.kind) {
    case DeploymentChoice::kJoin:
      tx.Exec(kWidenDeployment, {t, t, deployment});
      // ChooseDeployment sets fill_position only when the photo's position is present, so here
      // holds a value at this point.
      if (dc.fill_position) tx.Exec(kFillPosition, {here->longitude, here->latitude, deployment});
      break;
    case DeploymentChoice::kOpen:
      // Closing before inserting leaves the new deployment as the camera's only open one.
      tx.Exec(kCloseOpen, {photo.zorid});
      deployment = tx.Exec(kInsertDeployment, {photo.zorid, photo.place_date, Or(here, true), Or(here, false), t, t, 0})
                       .last_insert_id;
      break;
    case DeploymentChoice::kOpenClosed:
      deployment = tx.Exec(kInsertDeployment, {photo.zorid, photo.place_date, Or(here, true), Or(here, false), t, t, 1})
                       .last_insert_id;
      break;
  }

  const int64_t gap = settings.event_gap_s;
  std::vector<EventSpan> near;
  {
    sqlet::Rows rows = tx.Query(kSelectEventsNear, {photo.zorid, t - gap, t + gap});
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      near.push_back({r.Int("id"), r.Int("start_ts"), r.Int("end_ts"), r.Int("tagged") != 0});
      return true;
    });
  }
  EventChoice ec = ChooseEvent(near, t, gap);
  int64_t event = ec.id;
  // Only a new event records this photo's deployment. An event that is joined keeps the
  // deployment_id it already has.
  if (ec.kind == EventChoice::kNew) {
    event = tx.Exec(kInsertEvent, {photo.zorid, deployment, t, t}).last_insert_id;
  } else {
    tx.Exec(kWidenEvent, {t, t, event});
    // For each absorbed event: widen the kept event to that event's span, taken from near, then
    // move its photos, and only then delete it.
    for (int64_t gone : ec.absorbed) {
      for (const EventSpan& e : near) {
        if (e.id == gone) tx.Exec(kWidenEvent, {e.start, e.end, event});
      }
      tx.Exec(kMoveMedia, {event, gone});
      tx.Exec(kDeleteEvent, {gone});
    }
  }
  // The bio_media row is written last, so the placed check at the top sees a photo only after its
  // deployment and event are written.
  tx.Exec(kInsertMedia, {photo.resource_id, photo.zorid, t, deployment, event});
}

// The ids are read before any transaction opens. If a photo is placed by ingestion in the
// meantime, the placed check turns it into a no-op. The return value counts the rows read,
// including any skipped this way.
int BackfillBatch(sqlet::Pool& db, const Settings& settings, int batch) {
  std::vector<PhotoIn> todo;
  {
    sqlet::Rows rows = db.Query(kSelectUnplaced, {batch});
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      todo.push_back({r.Str("id"), r.Int("zorid"), r.Str("place_date"), r.Int("shoot_ts")});
      return true;
    });
  }
  for (const PhotoIn& p : todo) {
    sqlet::BeginRetry(db, [&](sqlet::Tx& tx) { PlacePhoto(tx, settings, p); });
  }
  return static_cast<int>(todo.size());
}

void StartBackfill(const Settings& settings) {
  constexpr int kBatch = 500;
  // settings is captured by copy, so the worker does not depend on the lifetime of the caller's
  // object.
  auto pass = [settings]() {
    int n = BackfillBatch(base::DB(), settings, kBatch);
    if (n > 0) kelog::Log("biodiv backfill: {{n}} photos placed", {"n", n});
    // A full batch: more are waiting, go on at once. Otherwise the backfill is done; look
    // again now and then for photos a failed hook may have left (there should be none).
    return common::PassResult::Good(n == kBatch ? std::chrono::milliseconds(0) : std::chrono::hours(1), n);
  };
  common::StartWorker(common::group::kIngest,
                      std::make_unique<common::WorkerLoop>(common::WorkerOptions{"biodivBackfill", {}}, pass,
                                                           sys::RealClock(), sys::RealSleeper()));
}

}  // namespace biodiv

/*
 * Builds the JSON rows of the resource list, for own resources and for partner resources, and
 * decides for an own photo whether its HD image and short video can be asked for. OwnResourceRow
 * runs OnDemandStates first and copies its two states into the row. PartnerResourceRow takes plain
 * values and sets both states to kStateUnavailable. HabitatFields splits the camera's habitat text
 * so that OnDemandStates can compare its third field with the resource's place_date.
 */
#include "devices/resource_rows.h"

#include <vector>

#include "ondemand/sync_state.h"

namespace devices {

namespace {

// The "-" fields of a habitat text with its surrounding double quotes removed.
std::vector<std::string> HabitatFields(const std::string& habitat) {
  // Every leading and trailing quote is stripped, not just one pair. A text that is empty or all
  // quotes gives npos here, so it becomes an empty string and yields one empty field.
  size_t b = habitat.find_first_not_of('"');
  size_t e = habitat.find_last_not_of('"');
  std::string s = b == std::string::npos ? "" : habitat.substr(b, e - b + 1);
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    // The last piece is taken with dash at npos, so substr runs to the end. "A1-B2-20240501" gives
    // A1, B2 and 20240501, and a text without dashes gives a single field.
    size_t dash = s.find('-', start);
    out.push_back(s.substr(start, dash - start));
    if (dash == std::string::npos) return out;
    start = dash + 1;
  }
}

}  // namespace

DemandStates OnDemandStates(const OwnResource& r, const std::string& kind) {
  DemandStates s;
  if (kind == kKindHd || kind == kKindVideo || !r.habitat) return s;
  std::vector<std::string> fields = HabitatFields(*r.habitat);
  // Fields after the third are ignored, so "A1-B2-20240501-9" still matches place_date 20240501.
  if (fields.size() < 3 || fields[2] != r.place_date) return s;
  if (!r.hd_meta_no.empty() && r.hd_state != ToInt(ondemand::SyncState::kCancelled)) s.hd = r.hd_state;
  if (!r.video_meta_no.empty() && r.file_type == kFileTypePicture) s.video = r.video_state;
  return s;
}

boost::json::object OwnResourceRow(const OwnResource& r, const std::string& kind, const std::string& fserve_addr) {
  DemandStates s = OnDemandStates(r, kind);
  boost::json::object row;
  row["id"] = r.id;
  row["url"] = fserve_addr + r.id;
  row["zorid"] = r.zorid;
  row["file_type"] = r.file_type;
  row["r_type_label"] = r.r_type_label;
  // shoot_ts is stored in Unix seconds and the row carries milliseconds, so 1714523400 becomes
  // 1714523400000.
  row["shoot_ts"] = r.shoot_ts * 1000;
  row["hd_meta_no"] = r.hd_meta_no;
  row["video_meta_no"] = r.video_meta_no;
  row["hd_state"] = s.hd;
  row["video_state"] = s.video;
  return row;
}

boost::json::object PartnerResourceRow(const std::string& id, const std::string& imei, int64_t file_type,
                                       const std::string& r_type_label, int64_t shoot_ts,
                                       const std::string& hd_meta_no, const std::string& video_meta_no,
                                       const std::string& fserve_addr) {
  boost::json::object row;
  row["id"] = id;
  row["url"] = fserve_addr + id;
  row["zorid"] = imei;
  row["file_type"] = file_type;
  row["r_type_label"] = r_type_label;
  row["shoot_ts"] = shoot_ts * 1000;
  row["hd_meta_no"] = hd_meta_no;
  row["video_meta_no"] = video_meta_no;
  row["hd_state"] = kStateUnavailable;
  row["video_state"] = kStateUnavailable;
  return row;
}

}  // namespace devices

// Rows of the IR camera resource list and whether a photo's HD image and short video can be
// asked for on demand. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

namespace devices {

// Resource kinds by their `r_type_label`, and the filter value for all of them.
inline constexpr char kKindPhoto[] = "标清图";
inline constexpr char kKindHd[] = "高清图";
inline constexpr char kKindVideo[] = "小视频";
inline constexpr char kKindAll[] = "全部";

// `file_type` of a picture.
inline constexpr int64_t kFileTypePicture = 10;
// The state of something that cannot be asked for.
inline constexpr int64_t kStateUnavailable = -1;

// What an own resource row is made of (the columns of its page query).
struct OwnResource {
  std::string id;
  int64_t zorid = 0;
  int64_t file_type = 0;
  std::string r_type_label;
  int64_t shoot_ts = 0;  // Unix seconds
  std::string hd_meta_no;
  std::string video_meta_no;
  std::string place_date;
  int64_t hd_state = 0;     // 0 when the resource has no sync_resource row
  int64_t video_state = 0;
  std::optional<std::string> habitat;  // the camera's props member `habitat` as JSON text; none without a device row
};

struct DemandStates {
  int64_t hd = kStateUnavailable;
  int64_t video = kStateUnavailable;
};

// A photo's HD image and video can be asked for only while the camera stands where it took
// the photo: the third "-" field of its habitat (quotes stripped) equals the resource's
// place_date. Then the HD image keeps hd_state when hd_meta_no is set and the state is not
// revoked, and the video keeps video_state when video_meta_no is set and the resource is a
// picture. When the list itself shows HD images or videos (kind is kKindHd or kKindVideo)
// nothing can be asked for.
DemandStates OnDemandStates(const OwnResource& r, const std::string& kind);

// The row of an own resource: id, url (fserve_addr followed by id), zorid, file_type,
// r_type_label, shoot_ts (ms), hd_meta_no, video_meta_no, hd_state, video_state.
boost::json::object OwnResourceRow(const OwnResource& r, const std::string& kind, const std::string& fserve_addr);

// The row of a partner resource: the same members, zorid the camera's imei, both states -1.
boost::json::object PartnerResourceRow(const std::string& id, const std::string& imei, int64_t file_type,
                                       const std::string& r_type_label, int64_t shoot_ts,
                                       const std::string& hd_meta_no, const std::string& video_meta_no,
                                       const std::string& fserve_addr);

}  // namespace devices

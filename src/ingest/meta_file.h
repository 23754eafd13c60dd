// The camera meta file that the upstream service drops beside each body, and the pure rules
// derived from it: body path, kind of resource, resource identifier and shooting time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ingest {

// One meta file. Every member is text; members not listed are ignored.
struct fmeta {
  std::string DataType;     // "data_type": photo, thumbnail, video, iot
  std::string Zorid;        // "zorid": device identifier, decimal digits
  std::string Module;       // "module"
  std::string Network;      // "newwork" (spelled so by the upstream service)
  std::string OriginPath;   // "origin_path"
  std::string Parent;       // "parent"
  std::string Uuid;         // "uuid": the upstream's meta number of this file
  std::string XGateway;     // "x_gateway"
  std::string XHabitat;     // "x_habitat": habitat-camera code-placement date[-...]
  std::string XOriginPath;  // "x_originPath": path on the camera's card, .../100MEDIA/IMAG0001.JPG
  std::string XShootTime;   // "x_shootTime": decimal seconds
  std::string XVideoID;     // "x_videoID": meta number of the video belonging to a photo
};

// Decodes a meta file as encoding/json decodes into a struct of strings: keys match exactly
// or else ASCII case-insensitively, a later duplicate wins, null leaves a member empty,
// unknown members are ignored. Raises kelog::Error for text that is not one JSON value, a
// top-level value other than an object or null, or a known member that is not text.
fmeta ParseMeta(std::string_view text);

// The body file that belongs to a meta file. "iot": the meta path without its extension plus
// ".body". Otherwise: the meta path with as many characters cut from its end as the
// extension of XOriginPath has (dot included), plus "body", so abc.meta gives abc.body for a
// ".JPG" origin. Empty when that cut would reach into the directory part: the body of a meta
// file always lies beside it.
std::string BodyPath(const std::string& meta_path, const fmeta& m);

// A kind of camera resource and the column values it writes.
struct ResourceKind {
  std::string_view data_type;
  int file_type;                // resource.file_type
  std::string_view type_label;  // resource.r_type_label
  bool uuid_is_hd;              // true: hd_meta_no = uuid, video_meta_no = x_videoID;
                                // false: hd_meta_no unwritten, video_meta_no = uuid
  std::string_view kind_name;   // file_type of the open-API record
};

inline constexpr std::string_view kHdLabel = "高清图";

// nullptr for anything but "photo", "thumbnail" and "video".
const ResourceKind* FindKind(std::string_view data_type);

// "<habitat>-<d><digits>.<EXT>": d is the first three bytes of the name of the directory
// holding the camera file read as a decimal integer modulo 10 (0 when not a number or
// negative), digits and EXT (upper-cased) come from the camera file's name matching
// ^[a-zA-z]+(\d+)\.([a-zA-Z0-9]+)$. Raises kelog::Error when the name does not match, the
// directory name is shorter than three bytes, or the identifier would not be a plain file
// name (it holds "/", "\", NUL or "..").
std::string ResourceId(const std::string& habitat, const std::string& origin_path);

// The text split at every "-" (an empty text gives one empty part).
std::vector<std::string> SplitHabitat(const std::string& habitat);

// x_shootTime as Unix seconds: a base-10 integer with optional sign (anything else counts as
// 0); a value more than five 365-day years before now_sec counts from 2000-01-01 00:00 UTC+8
// and gets 946656000 added.
int64_t CorrectShootTime(std::string_view raw, int64_t now_sec);

}  // namespace ingest

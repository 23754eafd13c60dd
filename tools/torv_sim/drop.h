// The files torv_sim drops for a delivered order: a body and a meta file describing it, in
// the drop directory layout the ingestion worker reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvsim {

// Members of the meta file; every member is written as text.
struct DropMeta {
  std::string data_type;    // "photo" (HD image) or "video"
  std::string zorid;        // the camera, decimal
  std::string uuid;         // meta number of this file
  std::string habitat;      // x_habitat: habitat id "-" camera code "-" placement date
  std::string origin_path;  // x_originPath: path on the camera's card, .../100MEDIA/IMAG0001.JPG
  std::string shoot_time;   // x_shootTime: Unix seconds, decimal
  std::string video_id;     // x_videoID: meta number of the photo's video
};

// The meta file's JSON text (compact, members in a fixed order).
std::string MetaJson(const DropMeta& m);

// Where the ingestion looks for the body of a meta file: the meta path with as many
// characters cut from its end as the origin path's extension has (point included), then
// "body". For three-letter extensions: x.meta -> x.body.
std::string BodyPathFor(const std::string& meta_path, const std::string& origin_path);

// A path on the camera's card from which the ingestion derives resource id `id`: with
// id = habitat "-" digit digits "." EXT it is DCIM/10<digit>MEDIA/IMAG<digits>.<ext>.
// nullopt when id does not have that form. ext replaces the id's extension when not empty.
std::optional<std::string> OriginPathFor(const std::string& id, const std::string& habitat, const std::string& ext = "");

// Writes the body, then the meta file (each replaced whole, so the ingestion never sees a
// meta file before its complete body), under a random name in dir. Returns the meta path.
// Throws std::system_error on file-system failures.
std::string WriteDrop(const std::string& dir, const DropMeta& m, std::string_view body);

// A small PNG picture (a colour field with a diagonal band), w x h pixels.
std::string GeneratePng(int w, int h, uint32_t seed);

}  // namespace torvsim

/*
 * Writes simulated camera drops as the upstream service leaves them. Each drop is a randomly named
 * .meta file holding the JSON members, beside a body file whose name comes from the meta path.
 * OriginPathFor rebuilds a DCIM-style origin path from a resource id. GeneratePng builds a small
 * striped 8-bit RGB PNG directly with zlib, usable as a body.
 */
#include "torv_sim/drop.h"

#include <zlib.h>

#include <boost/json/object.hpp>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "ruta/json.h"
#include "sys/crypto.h"
#include "sys/durable.h"
#include "sys/file.h"

namespace torvsim {

std::string MetaJson(const DropMeta& m) {
  boost::json::object o;
  o["data_type"] = m.data_type;
  o["zorid"] = m.zorid;
  o["module"] = "camera";
  o["newwork"] = "";
  o["origin_path"] = m.origin_path;
  o["parent"] = "";
  o["uuid"] = m.uuid;
  o["x_gateway"] = "";
  o["x_habitat"] = m.habitat;
  o["x_originPath"] = m.origin_path;
  o["x_shootTime"] = m.shoot_time;
  o["x_videoID"] = m.video_id;
  return ruta::WriteJson(o);
}

std::string BodyPathFor(const std::string& meta_path, const std::string& origin_path) {
  std::string base = origin_path.substr(origin_path.rfind('/') + 1);
  size_t dot = base.rfind('.');
  // ext_len counts the dot. For origin "DCIM/100MEDIA/IMAG0001.JPG" it is 4, so "x/sim_ab.meta"
  // loses "meta" and becomes "x/sim_ab.body". An origin with no dot removes nothing, and "body" is
  // appended.
  size_t ext_len = dot == std::string::npos ? 0 : base.size() - dot;
  if (ext_len > meta_path.size()) throw std::invalid_argument("extension longer than the meta path");
  return meta_path.substr(0, meta_path.size() - ext_len) + "body";
}

std::optional<std::string> OriginPathFor(const std::string& id, const std::string& habitat, const std::string& ext) {
  std::string prefix = habitat + "-";
  if (id.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string rest = id.substr(prefix.size());  // digit, digits, ".", EXT
  size_t dot = rest.rfind('.');
  // At least two digits must come before the last dot, and something must come after it.
  if (dot == std::string::npos || dot < 2 || dot + 1 >= rest.size()) return std::nullopt;
  for (size_t i = 0; i < dot; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return std::nullopt;
  }
  // A non-empty ext replaces the id's own extension, and either must be letters and digits only.
  std::string extension = ext.empty() ? rest.substr(dot + 1) : ext;
  for (char c : extension) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // Habitat "H1" and id "H1-10001.JPG" give "DCIM/101MEDIA/IMAG0001.JPG": the first digit fills
  // the folder number and the rest fill the file number.
  return "DCIM/10" + rest.substr(0, 1) + "MEDIA/IMAG" + rest.substr(1, dot - 1) + "." + extension;
}

std::string WriteDrop(const std::string& dir, const DropMeta& m, std::string_view body) {
  // A name of our own: nothing from the order or the database reaches the path.
  std::string meta_path = sys::JoinPath(dir, "sim_" + sys::RandomHex(8) + ".meta");
  // The body is written before the meta, so whoever sees the meta file finds its body already in
  // place.
  sys::WriteFileDurably(BodyPathFor(meta_path, m.origin_path), body, 0666);
  sys::WriteFileDurably(meta_path, MetaJson(m), 0666);
  return meta_path;
}

namespace {

void PutBe32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void Chunk(std::string& out, const char* tag, const std::string& data) {
  // This is the PNG chunk layout: a big-endian data length, the 4-byte tag, the data, then a
  // CRC-32 over tag and data.
  PutBe32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(tag, 4) + data;
  out += body;
  PutBe32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

std::string GeneratePng(int w, int h, uint32_t seed) {
  // Each channel sits in a 60-wide range chosen by seed; seed 0 gives {80, 110, 70}.
  const uint8_t base[3] = {static_cast<uint8_t>(80 + seed % 60), static_cast<uint8_t>(110 + seed / 7 % 60),
                           static_cast<uint8_t>(70 + seed / 13 % 60)};
  std::string raw;
  // Each row is one filter byte plus 3 bytes per pixel.
  raw.reserve(static_cast<size_t>(h) * (1 + 3 * static_cast<size_t>(w)));
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < w; ++x) {
      // Pixels within 10 of every 60th step along the slope y*w/h are halved, drawing diagonal
      // stripes. abs covers the negative remainders to the left of the diagonal.
      bool band = std::abs((x - y * w / h) % 60) < 10;
      for (uint8_t c : base) raw.push_back(static_cast<char>(band ? c / 2 : c));
    }
  }
  // The buffer starts at zlib's worst-case size and is cut to the compressed length afterwards.
  uLongf len = compressBound(raw.size());
  std::string packed(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                6) != Z_OK)
    throw std::runtime_error("png: compression failed");
  packed.resize(len);
  std::string ihdr;
  PutBe32(ihdr, static_cast<uint32_t>(w));
  PutBe32(ihdr, static_cast<uint32_t>(h));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  std::string png("\x89PNG\r\n\x1a\n", 8);
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", "");
  return png;
}

}  // namespace torvsim

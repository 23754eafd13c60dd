/*
 * Decodes the upstream camera meta JSON into fmeta and derives from it the body path, resource
 * kind, resource identifier, habitat parts and corrected shooting time. ParseMeta assigns through
 * the kFields table of pointers to members, so a new member needs one row there. The remaining
 * functions are pure string rules with no file or database access. They are built on the local
 * helpers: Ext for BodyPath, MatchCameraName and ParseInt64 for ResourceId, and ParseInt64 for
 * CorrectShootTime.
 */
#include "ingest/meta_file.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <charconv>
#include <limits>

#include "kelog/kelog.h"
#include "sys/file.h"

namespace ingest {

namespace {

// Links a JSON key to the fmeta member that ParseMeta assigns through f->member, so no key needs
// its own branch.
struct Field {
  std::string_view key;
  std::string fmeta::*member;
};

constexpr std::array<Field, 12> kFields{{
    {"data_type", &fmeta::DataType},
    {"zorid", &fmeta::Zorid},
    {"module", &fmeta::Module},
    {"newwork", &fmeta::Network},
    {"origin_path", &fmeta::OriginPath},
    {"parent", &fmeta::Parent},
    {"uuid", &fmeta::Uuid},
    {"x_gateway", &fmeta::XGateway},
    {"x_habitat", &fmeta::XHabitat},
    {"x_originPath", &fmeta::XOriginPath},
    {"x_shootTime", &fmeta::XShootTime},
    {"x_videoID", &fmeta::XVideoID},
}};

constexpr std::array<ResourceKind, 3> kKinds{{
    {"photo", 10, kHdLabel, true, "HD-imgage"},
    {"thumbnail", 10, "标清图", true, "imgage"},
    {"video", 11, "小视频", false, "video"},
}};

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The exact pass runs first, so an exactly spelled key is preferred; "UuId" misses it and is found
// by the folded compare. nullptr means the member is ignored.
const Field* FindField(std::string_view key) {
  for (const Field& f : kFields) {
    if (f.key == key) return &f;
  }
  for (const Field& f : kFields) {
    if (EqualFoldAscii(f.key, key)) return &f;
  }
  return nullptr;
}

const char* JsonKindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// The extension of a path's last element, dot included, as Go's filepath.Ext finds it.
std::string_view Ext(std::string_view path) {
  // Scanning backwards and stopping at '/' keeps a dot in a directory out:
  // "/sd/1.00MEDIA/IMAG0001" has no extension, while "/drop/abc.meta" gives ".meta".
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

bool IsLetterClass(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'z'); }  // A-z as written
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Matches ^[a-zA-z]+(\d+)\.([a-zA-Z0-9]+)$; the classes do not overlap, so the split is unique.
bool MatchCameraName(std::string_view name, std::string_view* digits, std::string_view* ext) {
  // Greedy runs of letters, then digits, then alphanumerics after one dot: "IMAG0001.JPG" gives
  // digits "0001" and ext "JPG"; "IMAG0001.JPG.JPG" fails because the second dot stops the last
  // run short of the end.
  size_t i = 0;
  while (i < name.size() && IsLetterClass(name[i])) ++i;
  if (i == 0) return false;
  size_t d = i;
  while (i < name.size() && IsDigit(name[i])) ++i;
  if (i == d || i == name.size() || name[i] != '.') return false;
  size_t e = ++i;
  while (i < name.size() && IsAlnum(name[i])) ++i;
  if (i == e || i != name.size()) return false;
  *digits = name.substr(d, e - 1 - d);
  *ext = name.substr(e);
  return true;
}

// strconv.ParseInt(s, 10, 64): optional sign, then at least one digit, nothing else.
bool ParseInt64(std::string_view s, int64_t* out) {
  // One sign is stripped so that from_chars, which reads unsigned digits only, sees the rest; a
  // further sign, a space or a dot fails. Only a negative value may reach INT64_MAX + 1, which 0 -
  // mag turns into INT64_MIN.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!neg && mag > kMax) return false;
  if (neg && mag > kMax + 1) return false;
  *out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

}  // namespace

fmeta ParseMeta(std::string_view text) {
  boost::system::error_code ec;
  // Fails on empty or blank text and on anything after the first value, such as {"uuid":"a"} x.
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) throw kelog::Error("meta file is not JSON: " + ec.message());
  fmeta m;
  if (v.is_null()) return m;
  if (!v.is_object()) throw kelog::Error(std::string("meta file holds a JSON ") + JsonKindName(v) + ", not an object");
  for (const auto& member : v.get_object()) {
    const Field* f = FindField(member.key());
    // Unknown keys are skipped before the type check, so they may hold any JSON type; null leaves
    // the member unchanged.
    if (f == nullptr || member.value().is_null()) continue;
    if (!member.value().is_string()) {
      throw kelog::Error("meta member \"" + std::string(member.key()) + "\" is a " + JsonKindName(member.value()) +
                         ", not a string");
    }
    m.*(f->member) = std::string(member.value().get_string());
  }
  return m;
}

std::string BodyPath(const std::string& meta_path, const fmeta& m) {
  if (m.DataType == "iot") {
    return meta_path.substr(0, meta_path.size() - Ext(meta_path).size()) + ".body";
  }
  // Example: ".JPG" cuts 4 characters, so "/drop/abc.meta" gives "/drop/abc.body"; ".JPEG" gives
  // "/drop/abcbody"; for "/drop/a.meta" the name length is 6, so ".TOOLONG" returns empty.
  size_t cut = Ext(m.XOriginPath).size();
  size_t slash = meta_path.rfind('/');
  size_t name_len = slash == std::string::npos ? meta_path.size() : meta_path.size() - slash - 1;
  if (cut > name_len) return "";
  return meta_path.substr(0, meta_path.size() - cut) + "body";
}

const ResourceKind* FindKind(std::string_view data_type) {
  for (const ResourceKind& k : kKinds) {
    if (k.data_type == data_type) return &k;
  }
  return nullptr;
}

std::string ResourceId(const std::string& habitat, const std::string& origin_path) {
  std::string name = sys::BaseName(origin_path);
  std::string_view digits, ext;
  if (!MatchCameraName(name, &digits, &ext)) {
    throw kelog::Error("camera file name " + name + " of " + origin_path + " does not match the naming pattern");
  }
  std::string dir = sys::BaseName(sys::DirName(origin_path));
  if (dir.size() < 3) {
    throw kelog::Error("directory name " + dir + " of " + origin_path + " is shorter than three characters");
  }
  int64_t n = 0;
  // Example: "101MEDIA" reads 101, giving 1 and "A-B-C-10001.JPG" for habitat "A-B-C" and
  // "IMAG0001.JPG"; "+15" gives 5, while "-12" or "DCI" give 0.
  int digit = ParseInt64(std::string_view(dir).substr(0, 3), &n) && n >= 0 ? static_cast<int>(n % 10) : 0;
  std::string id = habitat + "-" + std::to_string(digit) + std::string(digits) + ".";
  for (char c : ext) id += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  // The length 3 puts the NUL byte into the set; without it the literal would end before the NUL.
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || id.find("..") != std::string::npos) {
    throw kelog::Error("resource identifier " + id + " is not a plain file name");
  }
  return id;
}

std::vector<std::string> SplitHabitat(const std::string& habitat) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    // Without a further dash, dash is npos and substr takes the rest before the loop returns;
    // "A--C-" gives "A", "", "C", "".
    size_t dash = habitat.find('-', start);
    parts.push_back(habitat.substr(start, dash - start));
    if (dash == std::string::npos) return parts;
    start = dash + 1;
  }
}

int64_t CorrectShootTime(std::string_view raw, int64_t now_sec) {
  constexpr int64_t kFiveYears = 157680000;      // 5 * 365 days
  constexpr int64_t kEpoch2000Cst = 946656000;   // 2000-01-01 00:00:00 +08:00
  int64_t t = 0;
  // Example with now_sec 1714700000: the threshold is 1557020000, so "768000000" becomes
  // 1714656000 while "1714600000" stays; unparsable text becomes 0, then 946656000.
  if (!ParseInt64(raw, &t)) t = 0;
  // now - t > kFiveYears, written so that it cannot overflow.
  if (t < now_sec - kFiveYears) t += kEpoch2000Cst;
  return t;
}

}  // namespace ingest

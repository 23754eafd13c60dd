/*
 * Exports camera-trap records as a Camtrap DP data package: three CSV tables plus a
 * datapackage.json descriptor written into a work directory. The HTTP endpoint checks the filter,
 * refuses a selection with no photos, and stores a download together with its request row in one
 * transaction. The registered packer later reads that row back into an ExportFilter and calls
 * WriteCamtrapDp. That function loads the positioned deployments, flags the sensitive ones, and
 * writes media.csv, observations.csv and deployments.csv in that order, because only deployments
 * reached by the first two tables are written, and their coordinates and dates become the
 * descriptor's coverage.
 */
#include "biodiv/camtrapdp.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "base/endpoint.h"
#include "base/media.h"
#include "base/store.h"
#include "biodiv/api_util.h"
#include "common/args.h"
#include "common/reply.h"
#include "downloads/downloads.h"
#include "kelog/kelog.h"
#include "ruta/error.h"
#include "ruta/json.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"
#include "sys/file.h"
#include "sys/time.h"

namespace biodiv {

namespace {

namespace json = boost::json;

// Prefix that each table name is appended to, forming the schema reference of every resource and
// of the profile.
constexpr char kSchemaBase[] = "https://raw.githubusercontent.com/tdwg/camtrap-dp/1.0.2/";

// The columns of the three tables, in the order of the official Table Schemas.
constexpr const char* kDeploymentFields[] = {
    "deploymentID", "locationID", "locationName", "latitude", "longitude", "coordinateUncertainty",
    "deploymentStart", "deploymentEnd", "setupBy", "cameraID", "cameraModel", "cameraDelay", "cameraHeight",
    "cameraDepth", "cameraTilt", "cameraHeading", "detectionDistance", "timestampIssues", "baitUse",
    "featureType", "habitat", "deploymentGroups", "deploymentTags", "deploymentComments"};
// Positions in this array are the cell indexes used for media rows, so reordering it moves values
// into other columns.
constexpr const char* kMediaFields[] = {"mediaID", "deploymentID", "captureMethod", "timestamp", "filePath",
                                        "filePublic", "fileName", "fileMediatype", "exifData", "favorite",
                                        "mediaComments"};
// ObservationCells and the unclassified rows index cells by position here; changing the order
// shifts every assignment.
constexpr const char* kObservationFields[] = {
    "observationID", "deploymentID", "mediaID", "eventID", "eventStart", "eventEnd", "observationLevel",
    "observationType", "cameraSetupType", "scientificName", "count", "lifeStage", "sex", "behavior",
    "individualID", "individualPositionRadius", "individualPositionAngle", "individualSpeed", "bboxX", "bboxY",
    "bboxWidth", "bboxHeight", "classificationMethod", "classifiedBy", "classificationTimestamp",
    "classificationProbability", "observationTags", "observationComments"};

// One CSV file, written row by row. REQUIRES: every row has the header's number of cells.
class CsvFile {
 public:
  // Writes the header through Row, so a header that cannot be written also surfaces as a failure
  // in Close.
  template <size_t N>
  CsvFile(const std::string& path, const char* const (&header)[N]) : path_(path), out_(path, std::ios::binary) {
    if (!out_) throw kelog::Error("camtrapdp: cannot create " + path);
    std::vector<std::string> h(std::begin(header), std::end(header));
    Row(h);
    // Row counted the header; resetting makes Close report data rows only.
    rows_ = 0;
  }
  // Cells are joined with commas after CsvCell quoting, and each row ends in CRLF. Write errors
  // are not checked here: the stream's error state persists and is reported by Close.
  void Row(const std::vector<std::string>& cells) {
    // line_ is reused across rows, so its buffer is not reallocated for every row.
    line_.clear();
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) line_ += ',';
      line_ += CsvCell(cells[i]);
    }
    line_ += "\r\n";
    out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
    ++rows_;
  }
  // Returns the number of data rows, and throws if any earlier write or the close itself failed.
  int64_t Close() {
    out_.close();
    if (!out_) throw kelog::Error("camtrapdp: cannot write " + path_);
    return rows_;
  }

 private:
  std::string path_;
  std::ofstream out_;
  std::string line_;
  int64_t rows_ = 0;
};

std::string Num(double d) { return ruta::FormatJsonNumber(d); }

// Keeps only the leading ten characters of LocalText's output, for the package name and the
// temporal coverage.
std::string DateOf(int64_t unix_sec) { return LocalText(unix_sec).substr(0, 10); }

// The selected photos: not deleted, of a deployment with a position, within the filter.
std::string MediaFrom(const ExportFilter& f, sqlet::Args& args) {
  // Returns a FROM/WHERE fragment that starts with a space, and appends bound values to args in
  // placeholder order. "WHERE 1=1" lets every filter begin with AND, and callers may append
  // further AND clauses. A later caller splits the fragment at its first " WHERE ", so no
  // placeholder may come before it.
  std::string s =
      " bio_media m JOIN resource r ON r.id=m.resource_id AND r.status=0 "
      "JOIN bio_deployment d ON d.id=m.deployment_id AND d.longitude IS NOT NULL AND d.latitude IS NOT NULL "
      "WHERE 1=1";
  // Each filter is optional: an empty zorid, a zero deployment or an unset from/to adds nothing,
  // and the time bounds are inclusive.
  if (!f.zorid.empty()) {
    s += " AND m.zorid=?";
    args.emplace_back(f.zorid);
  }
  if (f.deployment) {
    s += " AND m.deployment_id=?";
    args.emplace_back(f.deployment);
  }
  if (f.from) {
    s += " AND m.shoot_ts>=?";
    args.emplace_back(*f.from);
  }
  if (f.to) {
    s += " AND m.shoot_ts<=?";
    args.emplace_back(*f.to);
  }
  return s;
}

// Takes the text after the last dot, lowercased: "A.B.PNG" gives "png", so image/png. A name
// without a dot gives an empty extension, and that case, like any unknown extension, falls back to
// image/jpeg.
std::string MediaType(const std::string& id) {
  std::string ext = id.substr(id.find_last_of('.') == std::string::npos ? id.size() : id.find_last_of('.') + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return "image/png";
  if (ext == "mp4") return "video/mp4";
  if (ext == "avi") return "video/x-msvideo";
  return "image/jpeg";
}

// height, heading and bait hold finished cell text and stay empty for NULL columns; sensitive is
// set after loading, from observed species.
struct Deployment {
  int64_t id = 0, zorid = 0, start = 0, end = 0;
  double lon = 0, lat = 0;
  std::string location_name, habitat, setup_by, tags, comments, height, heading, bait;
  bool sensitive = false;
};

// Fills only the mapped indexes of kObservationFields and leaves the rest empty. count and
// probability become empty when the column is missing or NULL.
std::vector<std::string> ObservationCells(const sqlet::Record& r, const std::string& deployment,
                                          const std::string& media, const std::string& level, int64_t start,
                                          int64_t end) {
  auto null = [&](const char* c) { return r.Find(c) == nullptr || r.Find(c)->IsNull(); };
  std::vector<std::string> c(std::size(kObservationFields));
  c[0] = r.Str("id");
  c[1] = deployment;
  c[2] = media;
  c[3] = r.Str("event_id");
  c[4] = IsoTime(start);
  c[5] = IsoTime(end);
  c[6] = level;
  c[7] = r.Str("type");
  c[9] = r.Str("scientific_name");
  c[10] = null("count") ? "" : r.Str("count");
  c[11] = r.Str("life_stage");
  c[12] = r.Str("sex");
  c[13] = r.Str("behavior");
  c[22] = r.Str("method");
  c[23] = r.Str("classified_by");
  c[24] = IsoTime(r.Int("classified_at"));
  c[25] = null("probability") ? "" : r.Str("probability");
  c[27] = r.Str("comment");
  return c;
}

constexpr std::string_view kObservationColumns =
    "o.id,o.event_id,o.deployment_id,o.type,o.scientific_name,o.count,o.life_stage,o.sex,o.behavior,o.comment,"
    "o.classified_by,o.classified_at,o.method,o.probability";

}  // namespace

// Formats local time with a numeric offset: an offset of -12600 s gives 12600/3600 = 3 hours and
// 12600%3600/60 = 30 minutes, written as "-03:30".
std::string IsoTime(int64_t unix_sec) {
  sys::LocalParts p = sys::ToLocal(sys::TimePoint(std::chrono::seconds(unix_sec)));
  const int off = p.utc_offset_sec;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                p.second, off < 0 ? '-' : '+', std::abs(off) / 3600, std::abs(off) % 3600 / 60);
  return buf;
}

// A cell containing a comma, quote, CR or LF is wrapped in quotes with inner quotes doubled; a"b,c
// becomes "a""b,c". Other cells pass through unchanged.
std::string CsvCell(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Sensitive coordinates are rounded to one decimal: 121.4567 becomes round(1214.567)/10 = 121.5.
double ExportCoordinate(double degrees, bool sensitive) {
  if (!sensitive) return degrees;
  double r = std::round(degrees * 10) / 10;
  // -0.04 rounds to -0.0, which compares equal to 0 and is replaced by positive zero.
  return r == 0 ? 0.0 : r;  // no "-0"
}

// Returns false, without creating out, when the input does not parse as a JPEG segment sequence;
// throws on read or write errors. Segments are walked header by header, every APP1 segment is
// dropped, and everything from the start of scan onward is copied unchanged.
bool CopyJpegWithoutExif(const std::string& in, const std::string& out) {
  std::ifstream f(in, std::ios::binary);
  if (!f) throw kelog::Error("camtrapdp: cannot read " + in);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) throw kelog::Error("camtrapdp: cannot read " + in);
  auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  // Needs at least four bytes and the JPEG start-of-image marker.
  if (data.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return false;
  std::string kept = data.substr(0, 2);
  size_t i = 2;
  for (;;) {
    // Each segment must begin with 0xFF; anything else is treated as malformed.
    if (i + 1 >= data.size() || byte(i) != 0xFF) return false;
    unsigned char marker = byte(i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) {  // end, or start of scan: the rest is image data
      kept.append(data, i, std::string::npos);
      break;
    }
    // These markers carry no length field, so only their two bytes are copied.
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      kept.append(data, i, 2);
      i += 2;
      continue;
    }
    if (i + 3 >= data.size()) return false;
    // Big-endian length that counts its own two bytes: bytes 00 10 give len 16, so the whole
    // segment is 2+16 = 18 bytes.
    size_t len = (static_cast<size_t>(byte(i + 2)) << 8) | byte(i + 3);
    // A length below 2 or a segment running past the end rejects the file.
    if (len < 2 || i + 2 + len > data.size()) return false;
    if (marker != 0xE1) kept.append(data, i, 2 + len);  // APP1 holds EXIF (and its GPS) or XMP
    i += 2 + len;
  }
  // Reached only after a complete walk, so out is never left holding a partial parse.
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  o.write(kept.data(), static_cast<std::streamsize>(kept.size()));
  o.close();
  if (!o) throw kelog::Error("camtrapdp: cannot write " + out);
  return true;
}

// Uses the same fragment as media.csv, so a zero here means media.csv would have no rows.
int64_t CountExportMedia(sqlet::Operator& db, const ExportFilter& f) {
  sqlet::Args args;
  std::string from = MediaFrom(f, args);
  return db.QueryRow("SELECT count(*) AS n FROM" + from, args)->Int("n");
}

// now supplies the package name, the created time and the temporal coverage when no deployment is
// used. Throws on file errors and leaves any files already written in dir.
ExportCounts WriteCamtrapDp(sqlet::Pool& db, const Settings& settings, const SpeciesList& species,
                            const ExportFilter& f, const std::string& dir, int64_t now) {
  ExportCounts counts;
  // Deployments with a position (a few thousand at most), and those ever sensitive.
  std::map<int64_t, Deployment> deployments;
  {
    // Deployments without a position are not loaded, and observations pointing to them are skipped
    // later.
    sqlet::Rows rows = db.Query(
        "SELECT id,zorid,start_ts,end_ts,longitude,latitude,location_name,habitat,setup_by,tags,comments,"
        "camera_height,camera_heading,bait_use FROM bio_deployment WHERE longitude IS NOT NULL AND latitude IS NOT NULL");
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      auto null = [&](const char* c) { return r.Find(c) == nullptr || r.Find(c)->IsNull(); };
      Deployment d;
      d.id = r.Int("id");
      d.zorid = r.Int("zorid");
      d.start = r.Int("start_ts");
      d.end = r.Int("end_ts");
      // Coordinates are parsed from text; an unparsable value becomes 0.
      d.lon = std::strtod(r.Str("longitude").c_str(), nullptr);
      d.lat = std::strtod(r.Str("latitude").c_str(), nullptr);
      d.location_name = r.Str("location_name");
      d.habitat = r.Str("habitat");
      d.setup_by = r.Str("setup_by");
      d.tags = r.Str("tags");
      d.comments = r.Str("comments");
      d.height = null("camera_height") ? "" : Num(std::strtod(r.Str("camera_height").c_str(), nullptr));
      d.heading = null("camera_heading") ? "" : r.Str("camera_heading");
      // NULL gives an empty cell, any nonzero value "true", zero "false".
      d.bait = null("bait_use") ? "" : r.Int("bait_use") ? "true" : "false";
      deployments[d.id] = std::move(d);
      return true;
    });
  }
  // A deployment becomes sensitive if any of its observations names a listed species, regardless
  // of the export filter. An empty list is skipped because "IN ()" would not be valid SQL.
  if (!settings.sensitive.empty()) {
    std::string in;
    sqlet::Args args;
    for (const std::string& s : settings.sensitive) {
      in += in.empty() ? "?" : ",?";
      args.emplace_back(s);
    }
    sqlet::Rows rows = db.Query("SELECT DISTINCT deployment_id FROM observation WHERE scientific_name IN (" + in + ")", args);
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      auto it = deployments.find(r.Int("deployment_id"));
      if (it != deployments.end()) it->second.sensitive = true;
      return true;
    });
  }
  // Deployments reached by media or event observations; only these are written to deployments.csv.
  std::set<int64_t> used;

  // media.csv
  {
    CsvFile media(sys::JoinPath(dir, "media.csv"), kMediaFields);
    // The media directory exists only when photo files are included.
    if (f.media) sys::MkdirAll(sys::JoinPath(dir, "media"), 0755);
    sqlet::Args args;
    std::string from = MediaFrom(f, args);
    sqlet::Rows rows = db.Query("SELECT m.resource_id,m.deployment_id,m.shoot_ts FROM" + from +
                                    " ORDER BY m.shoot_ts,m.resource_id",
                                args);
    // Reused for every row; indexes 8 to 10 are never assigned and stay empty.
    std::vector<std::string> c(std::size(kMediaFields));
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      const std::string id = r.Str("resource_id");
      const int64_t dep = r.Int("deployment_id");
      used.insert(dep);
      std::string path;
      // Only a plain file name becomes a path in the package.
      if (f.media && id.find('/') == std::string::npos && !id.empty() && id[0] != '.' &&
          id.find("..") == std::string::npos) {
        const std::string src = sys::JoinPath(settings.dst_path, base::HashPath(id));
        const std::string dst = sys::JoinPath(dir, "media/" + id);
        if (sys::PathExists(src)) {
          // For a sensitive deployment a photo that fails to parse is not copied, so path stays
          // empty and the row falls back to the served address.
          if (deployments[dep].sensitive) {
            if (CopyJpegWithoutExif(src, dst)) path = "media/" + id;
          } else {
            std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing);
            path = "media/" + id;
          }
        }
      }
      c[0] = id;
      c[1] = std::to_string(dep);
      c[2] = "activityDetection";
      c[3] = IsoTime(r.Int("shoot_ts"));
      // A copied file is referenced by its relative path and marked public; otherwise fserve_addr
      // is prefixed to the id and filePublic is "false".
      c[4] = path.empty() ? settings.fserve_addr + id : path;
      c[5] = path.empty() ? "false" : "true";
      c[6] = id;
      c[7] = MediaType(id);
      media.Row(c);
      return true;
    });
    counts.media = media.Close();
  }

  // observations.csv
  std::set<std::string> taxa;
  {
    CsvFile obs(sys::JoinPath(dir, "observations.csv"), kObservationFields);
    sqlet::Args args;
    std::string from = MediaFrom(f, args);
    {
      // Event-level observations whose event holds a selected photo; the deployment comes from the
      // observation itself, hence the check below.
      sqlet::Rows rows = db.Query("SELECT " + std::string(kObservationColumns) +
                                      ",e.start_ts,e.end_ts FROM observation o JOIN bio_event e ON e.id=o.event_id "
                                      "WHERE o.level='event' AND o.event_id IN (SELECT m.event_id FROM" + from +
                                      ") ORDER BY e.start_ts,o.id",
                                  args);
      sqlet::FetchRow(rows, [&](sqlet::Record& r) {
        const int64_t dep = r.Int("deployment_id");
        if (!deployments.count(dep)) return true;  // no position: its deployment cannot be exported
        used.insert(dep);
        // Non-empty names are collected, sorted and unique, for the descriptor's taxonomic list.
        if (!r.Str("scientific_name").empty()) taxa.insert(r.Str("scientific_name"));
        obs.Row(ObservationCells(r, std::to_string(dep), "", "event", r.Int("start_ts"), r.Int("end_ts")));
        return true;
      });
    }
    {
      // A fresh argument list, because this query binds its own copy of the fragment's
      // placeholders.
      sqlet::Args margs;
      std::string mfrom = MediaFrom(f, margs);
      // Splices the observation join before WHERE: " bio_media m JOIN ... d.latitude IS NOT NULL
      // WHERE 1=1 AND m.zorid=?" becomes " observation o JOIN bio_media m ... d.latitude IS NOT
      // NULL AND m.resource_id=o.resource_id AND o.level='media' WHERE 1=1 AND m.zorid=?".
      // Placeholders keep their order.
      const std::string join = " observation o JOIN" + mfrom.substr(0, mfrom.find(" WHERE ")) +
                               " AND m.resource_id=o.resource_id AND o.level='media'" + mfrom.substr(mfrom.find(" WHERE "));
      sqlet::Rows rows = db.Query("SELECT " + std::string(kObservationColumns) +
                                      ",m.resource_id,m.deployment_id AS media_deployment,m.shoot_ts FROM" + join +
                                      " ORDER BY m.shoot_ts,o.id",
                                  margs);
      // These rows need no used.insert: their photos passed the same filter, so media.csv already
      // recorded their deployments.
      sqlet::FetchRow(rows, [&](sqlet::Record& r) {
        if (!r.Str("scientific_name").empty()) taxa.insert(r.Str("scientific_name"));
        // A media-level observation starts and ends at its photo's shoot time.
        obs.Row(ObservationCells(r, r.Str("media_deployment"), r.Str("resource_id"), "media", r.Int("shoot_ts"),
                                 r.Int("shoot_ts")));
        return true;
      });
    }
    {
      // Photos no observation covers.
      sqlet::Rows rows = db.Query(
          "SELECT m.resource_id,m.deployment_id,m.shoot_ts,m.event_id FROM" + from +
              " AND NOT EXISTS (SELECT 1 FROM observation o WHERE o.level='event' AND o.event_id=m.event_id)"
              " AND NOT EXISTS (SELECT 1 FROM observation o WHERE o.level='media' AND o.resource_id=m.resource_id)"
              " ORDER BY m.shoot_ts,m.resource_id",
          args);
      // One unclassified row per selected photo with neither kind of observation; its ID is the
      // resource id prefixed with "u-".
      std::vector<std::string> c(std::size(kObservationFields));
      sqlet::FetchRow(rows, [&](sqlet::Record& r) {
        const std::string t = IsoTime(r.Int("shoot_ts"));
        c[0] = "u-" + r.Str("resource_id");
        c[1] = r.Str("deployment_id");
        c[2] = r.Str("resource_id");
        c[3] = r.Str("event_id");
        c[4] = t;
        c[5] = t;
        c[6] = "media";
        c[7] = "unclassified";
        obs.Row(c);
        return true;
      });
    }
    counts.observations = obs.Close();
  }

  // deployments.csv, and the coverage of the package.
  bool any_sensitive = false;
  // The box starts inverted, so the first deployment sets both ends of each axis.
  double min_lon = 180, max_lon = -180, min_lat = 90, max_lat = -90;
  // Zero marks first as unset; last only grows through max.
  int64_t first = 0, last = 0;
  {
    CsvFile deps(sys::JoinPath(dir, "deployments.csv"), kDeploymentFields);
    std::vector<std::string> c(std::size(kDeploymentFields));
    for (int64_t id : used) {
      const Deployment& d = deployments[id];
      // Rounding happens before the box is widened, so the coverage matches the exported
      // coordinates.
      const double lon = ExportCoordinate(d.lon, d.sensitive), lat = ExportCoordinate(d.lat, d.sensitive);
      any_sensitive = any_sensitive || d.sensitive;
      min_lon = std::min(min_lon, lon);
      max_lon = std::max(max_lon, lon);
      min_lat = std::min(min_lat, lat);
      max_lat = std::max(max_lat, lat);
      first = first == 0 ? d.start : std::min(first, d.start);
      last = std::max(last, d.end);
      c[0] = std::to_string(d.id);
      c[2] = d.location_name;
      c[3] = Num(lat);
      c[4] = Num(lon);
      c[6] = IsoTime(d.start);
      c[7] = IsoTime(d.end);
      c[8] = d.setup_by;
      c[9] = std::to_string(d.zorid);
      c[12] = d.height;
      c[15] = d.heading;
      c[18] = d.bait;
      c[20] = d.habitat;
      c[22] = d.tags;
      c[23] = d.comments;
      deps.Row(c);
    }
    counts.deployments = deps.Close();
  }

  // Builds datapackage.json, referencing the three tables just written.
  json::object pkg;
  json::array resources;
  for (const char* name : {"deployments", "media", "observations"}) {
    json::object r;
    r["name"] = name;
    r["path"] = std::string(name) + ".csv";
    r["profile"] = "tabular-data-resource";
    r["format"] = "csv";
    r["mediatype"] = "text/csv";
    r["encoding"] = "utf-8";
    r["schema"] = std::string(kSchemaBase) + name + "-table-schema.json";
    resources.push_back(std::move(r));
  }
  pkg["resources"] = std::move(resources);
  pkg["profile"] = std::string(kSchemaBase) + "camtrap-dp-profile.json";
  // The package name carries the date of now; the id is a fresh random UUID.
  pkg["name"] = "camtrap-dp-" + DateOf(now);
  pkg["id"] = sys::UuidV4();
  pkg["created"] = IsoTime(now);
  pkg["title"] = settings.title;
  json::array people;
  for (const Contributor& k : settings.contributors) {
    json::object p;
    p["title"] = k.title;
    if (!k.email.empty()) p["email"] = k.email;
    if (!k.role.empty()) p["role"] = k.role;
    if (!k.organization.empty()) p["organization"] = k.organization;
    people.push_back(std::move(p));
  }
  // Without configured contributors, the package title is listed as publisher.
  if (people.empty()) people.push_back(json::object{{"title", settings.title}, {"role", "publisher"}});
  pkg["contributors"] = std::move(people);
  json::object project;
  project["title"] = settings.project_title;
  project["samplingDesign"] = settings.sampling_design;
  project["captureMethod"] = json::array{"activityDetection"};
  project["individualAnimals"] = false;
  project["observationLevel"] = json::array{"media", "event"};
  pkg["project"] = std::move(project);
  // Precision is declared only when at least one exported deployment was rounded.
  if (any_sensitive) pkg["coordinatePrecision"] = 0.1;
  // With no deployments, the inverted start values would describe an impossible box, so it
  // collapses to a point at 0,0.
  if (used.empty()) min_lon = max_lon = min_lat = max_lat = 0;
  json::array ring;
  // Closed ring of five lon/lat points whose last point repeats the first.
  for (auto [x, y] : {std::pair{min_lon, min_lat}, {max_lon, min_lat}, {max_lon, max_lat}, {min_lon, max_lat},
                      {min_lon, min_lat}}) {
    ring.push_back(json::array{x, y});
  }
  pkg["spatial"] = json::object{{"type", "Polygon"}, {"coordinates", json::array{std::move(ring)}}};
  // Spans the earliest start to the latest end of the exported deployments, or just today when
  // there are none.
  pkg["temporal"] = json::object{{"start", DateOf(used.empty() ? now : first)}, {"end", DateOf(used.empty() ? now : last)}};
  json::array taxonomic;
  for (const std::string& name : taxa) {
    json::object t;
    t["scientificName"] = name;
    if (const Species* s = species.Find(name)) {
      static const std::set<std::string> kRanks = {"kingdom", "phylum", "class", "order", "family", "genus", "species", "subspecies"};
      // A rank outside this fixed set is left out instead of being written.
      if (kRanks.count(s->rank)) t["taxonRank"] = s->rank;
      if (!s->klass.empty()) t["class"] = s->klass;
      json::object names;
      // An empty vernacularNames object is still written when the species has neither name.
      if (!s->chinese.empty()) names["zho"] = s->chinese;
      if (!s->english.empty()) names["eng"] = s->english;
      t["vernacularNames"] = std::move(names);
    }
    taxonomic.push_back(std::move(t));
  }
  pkg["taxonomic"] = std::move(taxonomic);
  const std::string text = ruta::WriteJson(pkg, ruta::JsonStyle{2, false, true});
  std::ofstream out(sys::JoinPath(dir, "datapackage.json"), std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw kelog::Error("camtrapdp: cannot write datapackage.json in " + dir);
  return counts;
}

// Registers the endpoint path with its arguments and their help texts.
apiCamtrapDp::apiCamtrapDp() {
  base::InitOrDie(*this, "/api/ui/camtrapdp",
                  {ruta::PurposeEntry("Camtrap DP 数据包导出"), base::TokenParam(), ruta::TextArg("zorid", "设备zorid"),
                   ruta::TextArg("deployment", "部署id"), ruta::TextArg("from", "开始时间 YYYY-MM-DD HH:MM:SS"),
                   ruta::TextArg("to", "结束时间 YYYY-MM-DD HH:MM:SS"), ruta::TextArg("media", "1=包含照片文件"),
                   ruta::HelpParam()});
}

// POST only. Validates the filter, refuses an empty selection, then queues a download and answers
// with its id; the package is built later by the packer.
void apiCamtrapDp::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result& a) {
    if (r.method != "POST") throw ruta::HttpReply{405, nullptr, "Method Not Allowed"};
    ExportFilter f;
    f.zorid = a.FirstString("zorid");
    // A zorid, when given, must parse as an integer.
    if (!f.zorid.empty() && !ParseInt(f.zorid)) throw ruta::HttpReply{400, nullptr, "zorid 参数错误"};
    // Deployment is parsed only when supplied; otherwise it stays 0, meaning no filter.
    if (!a.FirstString("deployment").empty()) f.deployment = IdArg(a, "deployment");
    f.from = TimeArg(a, "from");
    f.to = TimeArg(a, "to");
    f.media = a.FirstString("media") == "1";
    sqlet::Pool& db = base::DB();
    // Counted before any download is created, so an empty selection leaves no job behind.
    if (CountExportMedia(db, f) == 0) throw ruta::HttpReply{400, nullptr, "所选范围内没有可导出的照片"};
    std::string id;
    // The download and its request row are written in the same transaction, so the packer's lookup
    // by id depends on this commit.
    sqlet::BeginRetry(db, [&](sqlet::Tx& tx) {
      id = downloads::RequestDownload(tx, downloads::DownloadType::kCamtrapDp,
                                      f.zorid.empty() ? int64_t{0} : *ParseInt(f.zorid));
      // The filter is stored as given; absent time bounds become NULL so the packer can tell them
      // apart from zero.
      tx.Exec("INSERT INTO camtrapdp_request (id,zorid,deployment_id,from_ts,to_ts,media) VALUES (?,?,?,?,?,?)",
              {id, f.zorid, f.deployment, f.from ? sqlet::Value(*f.from) : sqlet::Value(nullptr),
               f.to ? sqlet::Value(*f.to) : sqlet::Value(nullptr), f.media ? 1 : 0});
    });
    common::ReplyOk(json::object{{"id", id}});
  });
}

void RegisterCamtrapDpPacking(const Settings& settings, const SpeciesList& species) {
  // settings is copied into the packer, but species is captured by reference, so the list must
  // outlive the registration.
  downloads::RegisterCamtrapDpPacker([settings, &species](const std::string& id, const std::string& work) {
    sqlet::Pool& db = base::DB();
    auto req = db.QueryRow("SELECT zorid,deployment_id,from_ts,to_ts,media FROM camtrapdp_request WHERE id=?", {id});
    // A download without its request row cannot be rebuilt and fails.
    if (!req) throw kelog::Error("camtrapdp: download " + id + " has no request row");
    ExportFilter f;
    f.zorid = req->Str("zorid");
    // A stored zero deployment keeps the filter off, as in the endpoint.
    f.deployment = req->Int("deployment_id");
    if (!req->Find("from_ts")->IsNull()) f.from = req->Int("from_ts");
    if (!req->Find("to_ts")->IsNull()) f.to = req->Int("to_ts");
    f.media = req->Int("media") != 0;
    // The work directory receives the package files.
    ExportCounts n = WriteCamtrapDp(db, settings, species, f, work, sys::RealClock().NowSec());
    kelog::Log("camtrapdp {{id}}: {{d}} deployments, {{m}} media, {{o}} observations",
               {"id", id, "d", n.deployments, "m", n.media, "o", n.observations});
  });
}

}  // namespace biodiv

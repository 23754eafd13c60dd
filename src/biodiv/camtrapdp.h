// The Camtrap DP 1.0.2 export: a request endpoint that queues a package in the download list
// (downloads' packer zips it), and the writer of the package's four files.
//
// What a package holds, for the photos a filter selects (camera, deployment, shoot-time range;
// photos of deployments without a position are left out, since Camtrap DP requires one):
//   deployments.csv   every deployment of those photos or of the exported observations
//   media.csv         one row per photo; filePath media/<id> when files are included, else
//                     the photo's URL with filePublic false
//   observations.csv  the event-level observations of their events, the media-level ones of
//                     the photos, and one "unclassified" media-level row for each photo that
//                     neither covers, so every media row is covered
//   datapackage.json  profile, title, contributors, project, created, spatial (bounding box
//                     after rounding), temporal, taxonomic and the three resources
// Every deployment that ever had an observation of a sensitive species is written with its
// coordinates rounded to 0.1 degree (coordinatePrecision 0.1), and its included JPEG files lose
// their EXIF data (GPS with it); a file whose EXIF cannot be removed is not included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "biodiv/settings.h"
#include "biodiv/taxon_list.h"
#include "http/message.h"
#include "ruta/parser.h"
#include "sys/clock.h"

namespace sqlet {
class Operator;
class Pool;
}  // namespace sqlet

namespace biodiv {

struct ExportFilter {
  std::string zorid;            // empty: every camera
  int64_t deployment = 0;       // 0: every deployment
  std::optional<int64_t> from;  // Unix seconds, inclusive
  std::optional<int64_t> to;
  bool media = false;           // include the photo files
};

struct ExportCounts {
  int64_t deployments = 0;
  int64_t media = 0;
  int64_t observations = 0;
};

// ISO 8601 local time with the zone offset of that instant: 2024-05-01T08:30:00+08:00.
std::string IsoTime(int64_t unix_sec);
// A CSV cell: quoted (with doubled quotes) when it holds a comma, quote, CR or LF.
std::string CsvCell(const std::string& s);
// A coordinate as written: rounded to 0.1 degree for a sensitive deployment, else exact.
double ExportCoordinate(double degrees, bool sensitive);
// Copies the JPEG at in to out without its APP1 (EXIF/XMP) segments. False, with out not
// written, when in is not a JPEG this can walk (the file must then be left out). Raises when
// in cannot be read or out cannot be written.
bool CopyJpegWithoutExif(const std::string& in, const std::string& out);

// Photos the filter selects. Raises on a database failure.
int64_t CountExportMedia(sqlet::Operator& db, const ExportFilter& f);

// Writes the package files into dir (existing, empty). now stamps `created`. Raises on a
// database or file failure.
ExportCounts WriteCamtrapDp(sqlet::Pool& db, const Settings& settings, const SpeciesList& species,
                            const ExportFilter& f, const std::string& dir, int64_t now);

// /api/ui/camtrapdp. POST (zorid, deployment, from, to, media=1) queues a package; a filter
// that selects no photo is refused (code 400).
struct apiCamtrapDp : ruta::Parser {
  apiCamtrapDp();
  void ServeHTTP(http::Response& w, http::Request& r);
};

// Installs the packing of Camtrap DP rows into the download packer. Call once at start.
void RegisterCamtrapDpPacking(const Settings& settings, const SpeciesList& species);

}  // namespace biodiv

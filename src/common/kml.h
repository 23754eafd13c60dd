// KML placemark files of camera positions, for map programs.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace common {

// Rows of the device list (own and partner cameras); ToKml reads their members `zorid`,
// `longitude` and `latitude`.
using irCamExport = std::vector<boost::json::object>;

// The file ToKml writes in its directory.
inline constexpr char kKmlFileName[] = "红外相机位点.kml";

// Writes kKmlFileName in dir, replacing any file there whole, mode 0644 before the umask: the
// XML declaration, a line break, then <kml> in the KML 2.2 namespace without indentation,
// holding one Document named "红外相机位点" with one Placemark per row in order.
// A number member is used as it is, a text is read as a decimal number (0 when it does not
// read), any other kind is 0; a missing or null longitude (latitude) is 0 and writes the line
// "f: 0" ("lat: 0") to diag. Raises kelog::Error when the file cannot be written.
void ToKml(const irCamExport& rows, const std::string& dir, std::ostream& diag);
// The same with diagnostics on standard output.
void ToKml(const irCamExport& rows, const std::string& dir);

}  // namespace common

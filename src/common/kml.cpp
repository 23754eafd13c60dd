/*
 * Builds a KML document from camera rows with pugixml and writes it into a directory under a fixed
 * file name. Each row becomes one Placemark: Coordinate turns longitude and latitude into doubles
 * and reports a missing or null member on the diagnostic stream, PlainDecimal renders them without
 * exponents, and PlacemarkName gives zorid as text. The document is serialised raw after a
 * hand-written XML declaration, and a failed write is raised again as kelog::Error with a "kml: "
 * prefix.
 */
#include "common/kml.h"

#include <pugixml.hpp>

#include <iostream>
#include <sstream>

#include "common/number_text.h"
#include "kelog/error.h"
#include "sys/durable.h"
#include "sys/file.h"

namespace common {

namespace {

// The coordinate of a row member; reports a missing or null one on diag.
double Coordinate(const boost::json::object& row, const char* key, const char* diag_name, std::ostream& diag) {
  const boost::json::value* v = row.if_contains(key);
  if (!v || v->is_null()) {
    diag << diag_name << " 0\n";
    return 0;
  }
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  // A text that does not read as a decimal counts as 0 without any diagnostic line; only a missing
  // or null member is reported.
  if (v->is_string()) return ReadDecimal(v->get_string()).value_or(0);
  return 0;
}

std::string PlacemarkName(const boost::json::object& row) {
  const boost::json::value* v = row.if_contains("zorid");
  if (!v) return "";
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_string()) return std::string(v->get_string());
  return "";
}

}  // namespace

void ToKml(const irCamExport& rows, const std::string& dir, std::ostream& diag) {
  pugi::xml_document doc;
  pugi::xml_node kml = doc.append_child("kml");
  kml.append_attribute("xmlns") = "http://www.opengis.net/kml/2.2";
  pugi::xml_node document = kml.append_child("Document");
  document.append_child("name").text() = "红外相机位点";
  for (const auto& row : rows) {
    // Each coordinate is rendered once and used in both LookAt and the "lon,lat" coordinates text,
    // so the two always agree; longitude is read first, so its diagnostic line comes before
    // latitude's.
    std::string lon = PlainDecimal(Coordinate(row, "longitude", "f:", diag));
    std::string lat = PlainDecimal(Coordinate(row, "latitude", "lat:", diag));
    pugi::xml_node pm = document.append_child("Placemark");
    // pugixml copies the text when it is assigned, so the temporary string may end with this
    // statement.
    pm.append_child("name").text() = PlacemarkName(row).c_str();
    pugi::xml_node look = pm.append_child("LookAt");
    look.append_child("longitude").text() = lon.c_str();
    look.append_child("latitude").text() = lat.c_str();
    look.append_child("altitudeMode").text() = "clampToGround";
    pm.append_child("Point").append_child("coordinates").text() = (lon + "," + lat).c_str();
  }
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // format_no_declaration is used because the declaration and its line break are written by hand
  // above, and format_raw with an empty indent puts the rest on one line.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  try {
    sys::WriteFileDurably(sys::JoinPath(dir, kKmlFileName), out.str(), 0644);
  } catch (const std::exception& e) {
    throw kelog::Error(std::string("kml: ") + e.what());
  }
}

void ToKml(const irCamExport& rows, const std::string& dir) { ToKml(rows, dir, std::cout); }

}  // namespace common

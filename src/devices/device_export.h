// Export of one page of the device list: an XLSX sheet and a KML file of the rows, packed into
// a ZIP archive in the media directory that the resource endpoint hands out once.
#pragma once

#include <string>

#include <boost/json/array.hpp>

namespace devices {

// File names inside the archive.
inline constexpr char kExportSheetName[] = "红外相机列表";
inline constexpr char kExportWorkbookName[] = "红外相机.xlsx";
// Every device export archive name contains this text; the resource endpoint removes such an
// archive once it has handed it out.
inline constexpr char kExportArchiveMark[] = "红外相机数据";

// Writes the rows (device or partner rows of the list) as the sheet kExportSheetName of
// kExportWorkbookName and as the KML file, in a working directory of this export's own below
// media_dir/export, packs them into media_dir under a new name "红外相机数据<n>.zip" (n drawn
// from a CSPRNG over 63 bits, so names are neither guessed nor shared between exports), removes
// the working directory and returns the archive's file name. Concurrent exports do not touch
// each other's files. Raises kelog::Error on any failure; the working directory is removed then
// too.
std::string ExportDeviceList(const boost::json::array& rows, const std::string& media_dir);

}  // namespace devices

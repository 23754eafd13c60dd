/*
 * Writes the sheet and the KML file into a working directory owned by a WorkDir, then zips that
 * directory into media_dir. The WorkDir destructor removes the directory on return or on an
 * exception. Every object row passes unchanged into both outputs, after a caption row that only
 * the sheet gets.
 */
#include "devices/device_export.h"

#include <cstdint>
#include <filesystem>

#include "common/kml.h"
#include "common/xlsx.h"
#include "common/zip.h"
#include "kelog/error.h"
#include "kelog/kelog.h"
#include "sys/crypto.h"
#include "sys/file.h"

namespace devices {

namespace json = boost::json;

namespace {

// Columns of the sheet and their captions, in order.
constexpr std::pair<const char*, const char*> kColumns[] = {
    {"zorid", "zorid"},   {"name", "别名"},     {"power", "剩余电量"},           {"disk", "存储空间剩余比"},
    {"longitude", "经度"}, {"latitude", "纬度"}, {"updated_date", "最后心跳时间"}, {"status_lable", "状态"},
};

// Removes the working directory whatever happens to the export.
class WorkDir {
 public:
  explicit WorkDir(std::string path) : path_(std::move(path)) { sys::MkdirAll(path_, 0777); }
  // Errors come back through error_code and are logged, so the destructor never throws while an
  // export's exception unwinds.
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) kelog::Log("export: cannot remove {{dir}}: {{error}}", {"dir", path_, "error", ec.message()});
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::string ExportDeviceList(const json::array& rows, const std::string& media_dir) {
  WorkDir work(sys::JoinPath(media_dir, "export/" + sys::RandomHex(16)));

  common::Workbook wb;
  common::Worksheet& sheet = wb[kExportSheetName];
  json::object header;
  for (const auto& [col, caption] : kColumns) {
    sheet.Columns.emplace_back(col);
    header[col] = caption;
  }
  sheet.Data.reserve(rows.size() + 1);
  // This first data row maps each column to its caption, so it prints as the header.
  sheet.Data.push_back(std::move(header));
  common::irCamExport kml;
  kml.reserve(rows.size());
  for (const auto& r : rows) {
    // Rows that are not objects are left out of both files.
    if (!r.is_object()) continue;
    sheet.Data.push_back(r.get_object());
    kml.push_back(r.get_object());
  }
  common::exportToExcel(wb, sys::JoinPath(work.path(), kExportWorkbookName));
  common::ToKml(kml, work.path());

  std::string name = std::string(kExportArchiveMark) + std::to_string(sys::RandomBelow(uint64_t{INT64_MAX})) + ".zip";
  // The archive is written beside the export directory, not inside the working one, so it survives
  // the removal.
  common::toZip(work.path(), sys::JoinPath(media_dir, name));
  return name;
}

}  // namespace devices

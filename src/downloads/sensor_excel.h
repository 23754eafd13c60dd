// XLSX workbooks of sensor readings: a heading row, then one row per reading, every cell a
// text cell. Rows stream to disk as they are added (libxlsxwriter in constant-memory mode), so
// the memory used does not depend on the number of readings. A history longer than one sheet
// continues on further sheets ("传感器数据", "传感器数据2", "传感器数据3", ...), each starting
// with the heading row again; nothing is ever cut off.
//
// Thread-safety: one SensorExcel belongs to one thread; separate files may be written
// concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/xlsx.h"

namespace downloads {

// Name of the first sheet; further sheets append 2, 3, ...
inline constexpr char kSensorSheetName[] = "传感器数据";
// Rows per sheet that spreadsheet programs accept (heading row included).
inline constexpr uint32_t kSheetRowLimit = 1048576;

// The text of one cell: a JSON number in fixed-point with six decimals (21.5 -> "21.500000";
// integers too, as numbers are read as doubles), a text unchanged; a missing value (nullptr),
// null, a bool, an array or an object leaves the cell empty (nullopt).
std::optional<std::string> SensorCellText(const boost::json::value* v);

class SensorExcel {
 public:
  // Starts the workbook that Close places at path, and writes the heading row: one cell per
  // entry of columns, in order, holding heading's value for that key. rows_per_sheet counts
  // the heading row and must be at least 2 (tests use small values to see continuation).
  // Raises kelog::Error when the workbook cannot be started.
  SensorExcel(std::string path, std::vector<std::string> columns, boost::json::object heading,
              uint32_t rows_per_sheet = kSheetRowLimit);
  // Without a successful Close nothing is left at path.
  ~SensorExcel();
  SensorExcel(const SensorExcel&) = delete;
  SensorExcel& operator=(const SensorExcel&) = delete;

  // Appends a reading: one cell per column, the row's value for that key (SensorCellText).
  // Starts the next sheet, heading first, when the current one is full. Raises on failure.
  void AddRow(const boost::json::object& row);
  // Writes the file and renames it into place. Raises on failure.
  void Close();

  // Sheets started so far (1 after construction).
  int sheets() const { return sheets_; }

 private:
  void StartSheet();
  void Write(const boost::json::object& row);

  common::XlsxWriter out_;
  std::vector<std::string> columns_;
  boost::json::object heading_;
  uint32_t rows_per_sheet_;
  uint32_t rows_in_sheet_ = 0;  // heading included
  int sheets_ = 0;
  common::XlsxWriter::Row cells_;  // reused buffer of the row being written
};

}  // namespace downloads

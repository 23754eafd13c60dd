/*
 * Turns sensor readings into an XLSX workbook through common::XlsxWriter. SensorCellText maps each
 * JSON value to a cell text, or to no cell. The constructor checks the sheet size and opens the
 * first sheet. AddRow opens a further sheet once the current one is full. Every row, the heading
 * included, goes through Write, which looks up each of columns_ in the given object.
 * rows_in_sheet_ and sheets_ track where the next row lands.
 */
#include "downloads/sensor_excel.h"

#include <cstdio>

#include "kelog/error.h"

namespace downloads {

std::optional<std::string> SensorCellText(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_number()) {
    // Readings are decoded as doubles, so 253 and 253.0 both read 253.000000. %f rounds the
    // exact binary value correctly, digit for digit.
    double d = v->to_number<double>();
    char buf[400];  // the largest double in %f takes 316 characters
    // n is the count of characters written, and it fits in buf.
    int n = std::snprintf(buf, sizeof buf, "%f", d);
    return std::string(buf, static_cast<size_t>(n));
  }
  return std::nullopt;
}

SensorExcel::SensorExcel(std::string path, std::vector<std::string> columns, boost::json::object heading,
                         uint32_t rows_per_sheet)
    : out_(std::move(path)), columns_(std::move(columns)), heading_(std::move(heading)),
      rows_per_sheet_(rows_per_sheet) {
  // The count includes the heading row, so 2 is the least that leaves room for one reading.
  if (rows_per_sheet_ < 2 || rows_per_sheet_ > kSheetRowLimit) {
    throw kelog::Error("sensor workbook: rows per sheet must be 2.." + std::to_string(kSheetRowLimit) + ", not " +
                       std::to_string(rows_per_sheet_));
  }
  StartSheet();
}

SensorExcel::~SensorExcel() = default;

void SensorExcel::StartSheet() {
  ++sheets_;
  std::string name = kSensorSheetName;
  // The first sheet is named kSensorSheetName alone; later sheets get "2", "3" and so on appended.
  if (sheets_ > 1) name += std::to_string(sheets_);
  out_.AddSheet(name);
  rows_in_sheet_ = 0;
  Write(heading_);
}

void SensorExcel::Write(const boost::json::object& row) {
  // cells_ is cleared and reused, so a new buffer is not built for every row.
  cells_.clear();
  for (const std::string& c : columns_) cells_.push_back(SensorCellText(row.if_contains(c)));
  out_.AddRow(cells_);
  ++rows_in_sheet_;
}

void SensorExcel::AddRow(const boost::json::object& row) {
  // The check comes before the write. With 3 rows per sheet, 2 readings fill the first sheet
  // exactly and start no empty extra sheet; a third reading opens sheet 2.
  if (rows_in_sheet_ >= rows_per_sheet_) StartSheet();
  Write(row);
}

void SensorExcel::Close() { out_.Close(); }

}  // namespace downloads

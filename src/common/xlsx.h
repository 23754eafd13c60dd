// XLSX workbooks of named sheets whose cells are all text, written with libxlsxwriter in
// constant-memory mode: each row goes to a temporary file as soon as the next one starts, so
// the memory used does not grow with the number of rows.
//
// Thread-safety: a call, or one XlsxWriter object, belongs to one thread; separate files may be
// written concurrently.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace common {

// One sheet: the column names in order, and the rows, each mapping a column name to a value.
// The first row of Data is normally the header row (column name -> caption).
struct Worksheet {
  std::vector<std::string> Columns;
  std::vector<boost::json::object> Data;
};

// Sheet name -> sheet. Sheets are added in ascending byte order of their names.
using Workbook = std::map<std::string, Worksheet>;

// The text of the cell for one row value (nullptr: the row has no such member); nullopt
// leaves the cell empty.
using CellText = std::function<std::optional<std::string>(const boost::json::value*)>;

// Integers in decimal, texts unchanged; any other kind, or a missing value, gives no text.
std::optional<std::string> PlainCellText(const boost::json::value* v);

struct ExcelOptions {
  CellText cell = PlainCellText;
  // Columns that produce no cell at all: the next column's cell takes their place.
  std::vector<std::string> skip_columns = {"status", "updated"};
};

// Writes the workbook to path as an XLSX file, replacing any file there whole (the file is
// written beside it under a temporary name and renamed over it). Raises kelog::Error naming
// the path on any failure (a directory that does not exist, an invalid sheet name ...), and
// then leaves no file behind.
void exportToExcel(const Workbook& wb, const std::string& path, const ExcelOptions& opts = {});

// Row-by-row writing for large sheets: rows reach disk as they are added.
//
//   XlsxWriter x(path);
//   x.AddSheet("传感器数据");
//   x.AddRow({"更新时间", "温度"});
//   x.AddRow({"2024-05-01 08:30:00", std::nullopt});
//   x.Close();
class XlsxWriter {
 public:
  using Row = std::vector<std::optional<std::string>>;  // nullopt: an empty cell

  // Starts a workbook that Close will place at path. Raises kelog::Error when it cannot.
  explicit XlsxWriter(std::string path);
  // Without a successful Close, nothing is left at path (nor any temporary file).
  ~XlsxWriter();
  XlsxWriter(const XlsxWriter&) = delete;
  XlsxWriter& operator=(const XlsxWriter&) = delete;

  // Adds a sheet; the following rows go to it. Raises for a name Excel refuses (over 31
  // characters, one of []:*?/\, a duplicate).
  void AddSheet(const std::string& name);
  // Appends a row of text cells to the current sheet. REQUIRES: AddSheet was called.
  void AddRow(const Row& cells);
  // Writes the file and renames it into place. Raises on failure.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace common

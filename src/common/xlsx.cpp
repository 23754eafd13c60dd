/*
 * Writes XLSX workbooks with libxlsxwriter in constant-memory mode into a hidden temporary file
 * beside the target, which Close renames onto the path, so the target is replaced only after the
 * whole workbook was written. XlsxWriter expects AddSheet, then AddRow calls, in order; each row
 * goes to the current sheet at its next row index. exportToExcel drives the writer from a
 * Workbook, turning each kept column's member into cell text through ExcelOptions::cell. Every
 * failure throws kelog::Error with the target path in its message.
 */
#include "common/xlsx.h"

#include <xlsxwriter.h>

#include <cstdio>
#include <filesystem>

#include "kelog/error.h"
#include "sys/crypto.h"
#include "sys/file.h"

namespace common {

// Only integers and strings give text (for example, -7 gives "-7"). A null pointer, a double, a
// bool, JSON null, an array or an object gives nullopt, which AddRow writes as no cell.
std::optional<std::string> PlainCellText(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

struct XlsxWriter::Impl {
  std::string path;
  std::string tmp;     // the file libxlsxwriter writes; renamed to path by Close
  // libxlsxwriter keeps its constant-memory row files in this directory, which is the target's own
  // directory.
  std::string tmpdir;  // its constant-memory row files go beside the target
  lxw_workbook* wb = nullptr;
  lxw_worksheet* ws = nullptr;
  // Index of the row the next AddRow writes; each AddSheet sets it back to 0.
  lxw_row_t next_row = 0;

  [[noreturn]] void Fail(const std::string& what) const { throw kelog::Error("xlsx " + path + ": " + what); }
};

XlsxWriter::XlsxWriter(std::string path) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
  impl_->tmpdir = sys::DirName(impl_->path);
  // The leading dot and the random suffix keep the temporary name apart from the target and from
  // other writers working in the same directory.
  impl_->tmp = sys::JoinPath(impl_->tmpdir, "." + sys::BaseName(impl_->path) + ".tmp-" + sys::RandomHex(6));
  lxw_workbook_options opts{};
  opts.constant_memory = LXW_TRUE;
  // The options hold a pointer into impl_->tmpdir, which lives as long as the writer.
  opts.tmpdir = impl_->tmpdir.data();
  impl_->wb = workbook_new_opt(impl_->tmp.c_str(), &opts);
  if (!impl_->wb) impl_->Fail("cannot start a workbook");
}

XlsxWriter::~XlsxWriter() {
  // After Close, wb is null, so a closed workbook is never freed a second time.
  if (impl_ && impl_->wb) lxw_workbook_free(impl_->wb);  // never written: nothing on disk yet
}

void XlsxWriter::AddSheet(const std::string& name) {
  if (!impl_->wb) impl_->Fail("workbook already closed");
  lxw_error err = workbook_validate_sheet_name(impl_->wb, name.c_str());
  if (err != LXW_NO_ERROR) impl_->Fail("sheet name '" + name + "': " + lxw_strerror(err));
  impl_->ws = workbook_add_worksheet(impl_->wb, name.c_str());
  if (!impl_->ws) impl_->Fail("cannot add sheet '" + name + "' (temporary files in " + impl_->tmpdir + ")");
  impl_->next_row = 0;
}

void XlsxWriter::AddRow(const Row& cells) {
  if (!impl_->ws) impl_->Fail("row without a sheet");
  lxw_col_t col = 0;
  for (const auto& c : cells) {
    // An absent or empty cell writes nothing but still moves col on, so the cells after it keep
    // their columns.
    if (c && !c->empty()) {
      lxw_error err = worksheet_write_string(impl_->ws, impl_->next_row, col, c->c_str(), nullptr);
      if (err != LXW_NO_ERROR) {
        impl_->Fail("row " + std::to_string(impl_->next_row + 1) + " column " + std::to_string(col + 1) + ": " +
                    lxw_strerror(err));
      }
    }
    ++col;
  }
  ++impl_->next_row;
}

void XlsxWriter::Close() {
  if (!impl_->wb) impl_->Fail("workbook already closed");
  lxw_workbook* wb = impl_->wb;
  // Both pointers are cleared before workbook_close, so neither a failed close nor the destructor
  // touches the freed workbook; a second Close fails with "already closed".
  impl_->wb = nullptr;
  impl_->ws = nullptr;
  lxw_error err = workbook_close(wb);  // frees the workbook whatever the outcome
  if (err != LXW_NO_ERROR) {
    // On a failed close or a failed rename the temporary file is removed, so the directory keeps
    // nothing new.
    std::remove(impl_->tmp.c_str());
    impl_->Fail(lxw_strerror(err));
  }
  std::error_code ec;
  std::filesystem::rename(impl_->tmp, impl_->path, ec);
  if (ec) {
    std::remove(impl_->tmp.c_str());
    impl_->Fail("rename: " + ec.message());
  }
}

void exportToExcel(const Workbook& wb, const std::string& path, const ExcelOptions& opts) {
  XlsxWriter x(path);
  XlsxWriter::Row cells;
  for (const auto& [name, sheet] : wb) {
    x.AddSheet(name);
    // A column named in skip_columns gives no cell, and the columns after it move one place to the
    // left.
    std::vector<const std::string*> cols;  // the columns that produce a cell
    for (const auto& c : sheet.Columns) {
      bool skip = false;
      for (const auto& s : opts.skip_columns) skip = skip || s == c;
      if (!skip) cols.push_back(&c);
    }
    for (const auto& row : sheet.Data) {
      cells.clear();
      // if_contains gives null for a missing member, and opts.cell decides what null becomes.
      for (const std::string* c : cols) cells.push_back(opts.cell(row.if_contains(*c)));
      x.AddRow(cells);
    }
  }
  // If any earlier step throws, x's destructor frees the unwritten workbook, and the target stays
  // as it was.
  x.Close();
}

}  // namespace common

// Helpers of the download tests (unit, database and end-to-end): scratch directories, files at
// their hash path, and a download package or workbook read back with real readers (Python's
// zipfile, which checks every CRC, and openpyxl) through package_dump.py.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "support/temp_dir.h"

namespace download_testing {

namespace fs = std::filesystem;

inline void Put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a shell command; its standard output, and its exit status in *status.
inline std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

// A sheet as read back: its name and rows, each cell's text ("" for an empty cell) with the
// trailing empty cells of a row dropped. text_cells is false when any non-empty cell is not a
// text cell.
struct Sheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;
  bool text_cells = true;
};

struct Entry {
  std::string name;
  int64_t size = 0;
  std::string md5;
  bool deflated = false;
  std::vector<Sheet> sheets;  // for .xlsx entries
};

inline std::vector<Sheet> ReadSheets(const boost::json::array& in) {
  std::vector<Sheet> out;
  for (const auto& s : in) {
    Sheet sh;
    sh.name = std::string(s.at("name").as_string());
    for (const auto& r : s.at("rows").as_array()) {
      std::vector<std::string> row;
      for (const auto& c : r.as_array()) {
        if (c.is_null()) {
          row.emplace_back();
          continue;
        }
        row.emplace_back(c.at("v").as_string());
        if (c.at("t").as_string() != "s") sh.text_cells = false;
      }
      while (!row.empty() && row.back().empty()) row.pop_back();
      sh.rows.push_back(std::move(row));
    }
    out.push_back(std::move(sh));
  }
  return out;
}

// Runs package_dump.py on path; throws with the reader's complaint when it refuses the file.
inline boost::json::value Dump(const std::string& script, const std::string& path) {
  int status = 0;
  std::string out = Shell("/usr/bin/python3 '" + script + "' '" + path + "' 2>&1", &status);
  if (status != 0) throw std::runtime_error("package_dump " + path + ": " + out);
  return boost::json::parse(out);
}

// The entries of a ZIP archive in archive order.
inline std::vector<Entry> ReadPackage(const std::string& script, const std::string& path) {
  boost::json::value v = Dump(script, path);
  std::vector<Entry> out;
  for (const auto& e : v.at("entries").as_array()) {
    Entry en;
    en.name = std::string(e.at("name").as_string());
    en.size = e.at("size").to_number<int64_t>();
    en.md5 = std::string(e.at("md5").as_string());
    en.deflated = e.at("deflated").as_bool();
    if (const auto* s = e.as_object().if_contains("sheets")) en.sheets = ReadSheets(s->as_array());
    out.push_back(std::move(en));
  }
  return out;
}

inline std::vector<std::string> EntryNames(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// The sheets of one workbook file.
inline std::vector<Sheet> ReadWorkbook(const std::string& script, const std::string& path) {
  return ReadSheets(Dump(script, path).at("sheets").as_array());
}

}  // namespace download_testing

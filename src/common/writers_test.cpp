// The XLSX, KML and ZIP writers, read back with real readers: openpyxl for workbooks,
// pugixml for KML, libzip and unzip for archives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <pugixml.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/kml.h"
#include "common/xlsx.h"
#include "common/zip.h"
#include "support/temp_dir.h"
#include "sys/crypto.h"
#include "sys/file.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::Workbook;
using common::Worksheet;

// Returns everything the command writes to stdout. *status gets pclose's wait status, or -1 with
// empty output when popen fails; callers treat any nonzero value as a refusal.
std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// The workbook as openpyxl reads it (see xlsx_dump.py).
json::value ReadXlsx(const std::string& path) {
  int status = 0;
  // The dump prints the workbook as JSON on stdout. A nonzero status means the reader rejected the
  // file, so null is returned and the caller's is_object assertion stops the test.
  std::string out = Shell(std::string(WRITERS_PYTHON) + " " + XLSX_DUMP + " '" + path + "'", &status);
  EXPECT_EQ(status, 0) << "openpyxl refused " << path;
  if (status != 0) return nullptr;
  return json::parse(out);
}

// The cells of one sheet as texts ("" for an empty cell), checking that every filled cell is a
// text cell.
std::vector<std::vector<std::string>> Cells(const json::value& sheet) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : sheet.at("rows").as_array()) {
    std::vector<std::string> row;
    for (const auto& c : r.as_array()) {
      if (c.is_null()) {
        row.push_back("");
        continue;
      }
      // Every filled cell must be a text cell ("s"). A non-string value is serialized so that a
      // mismatch still shows in the row comparison.
      EXPECT_EQ(c.at("t").as_string(), "s") << json::serialize(c);
      row.push_back(c.at("v").is_string() ? std::string(c.at("v").as_string()) : json::serialize(c.at("v")));
    }
    while (!row.empty() && row.back().empty()) row.pop_back();
    rows.push_back(row);
  }
  return rows;
}

mode_t Umask() {
  // umask can only be read by setting it, so 022 is set and the old mask is put back at once.
  mode_t m = umask(022);
  umask(m);
  return m;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Keeps only the permission bits, dropping the file type and the setuid, setgid and sticky bits.
  return st.st_mode & 0777;
}

TEST(Xlsx, CellsByKindAndSkippedColumns) {
  support::TempDir dir{"writers"};
  Workbook wb;
  Worksheet& cams = wb["红外相机列表"];
  cams.Columns = {"zorid", "status", "name", "updated", "power", "note"};
  cams.Data.push_back(json::object{{"zorid", "zorid"}, {"status", "状态"}, {"name", "别名"}, {"power", "剩余电量"},
                                   {"note", "备注"}});
  cams.Data.push_back(json::object{{"zorid", 1234567890123}, {"status", 1}, {"name", "北坡 <1> & \"2\""},
                                   {"updated", 1714523400000}, {"power", 2.5}, {"note", true}});
  cams.Data.push_back(json::object{{"zorid", "imei-7"}, {"power", nullptr}});  // missing and null members
  // uint64 max lies outside int64, so this row takes PlainCellText's unsigned branch and must come
  // back as 18446744073709551615.
  cams.Data.push_back(json::object{{"zorid", json::value(std::numeric_limits<uint64_t>::max())},
                                   {"note", json::array{1, 2}}});
  Worksheet& other = wb["A sheet"];
  other.Columns = {"a"};
  other.Data.push_back(json::object{{"a", -7}});

  std::string path = dir / "out.xlsx";
  // A file that is not a workbook already sits at the path, and the export must replace it.
  std::ofstream(path) << "an older file that is not a workbook";
  common::exportToExcel(wb, path);

  json::value book = ReadXlsx(path);
  ASSERT_TRUE(book.is_object());
  const auto& sheets = book.at("sheets").as_array();
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0].at("name").as_string(), "A sheet");  // byte order of the names
  EXPECT_EQ(sheets[1].at("name").as_string(), "红外相机列表");
  EXPECT_EQ(Cells(sheets[0]), (std::vector<std::vector<std::string>>{{"-7"}}));
  // "status" and "updated" give no cell: name lands in the second column. A float, a bool, an
  // array, null and a missing member give empty cells.
  std::vector<std::vector<std::string>> want = {
      {"zorid", "别名", "剩余电量", "备注"},
      {"1234567890123", "北坡 <1> & \"2\""},
      {"imei-7"},
      {"18446744073709551615"},
  };
  EXPECT_EQ(Cells(sheets[1]), want);
  // After the export the workbook is the only entry in the directory: the temporary file was
  // renamed onto it and no row files remain.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "out.xlsx");
}

TEST(Xlsx, CellTextAndSkippedColumnsAreOptions) {
  support::TempDir dir{"writers"};
  Workbook wb;
  wb["s"].Columns = {"t", "status", "x"};
  wb["s"].Data.push_back(json::object{{"t", "time"}, {"status", "s"}, {"x", 21.5}});
  common::ExcelOptions opts;
  // With skip_columns cleared, "status" gives a cell. The custom formatter writes doubles with six
  // decimals (21.5 becomes "21.500000") and hands every other kind to PlainCellText.
  opts.skip_columns.clear();
  opts.cell = [](const json::value* v) -> std::optional<std::string> {
    if (v && v->is_double()) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.6f", v->get_double());
      return buf;
    }
    return common::PlainCellText(v);
  };
  common::exportToExcel(wb, dir / "s.xlsx", opts);
  json::value book = ReadXlsx(dir / "s.xlsx");
  ASSERT_TRUE(book.is_object());
  EXPECT_EQ(Cells(book.at("sheets").at(0)), (std::vector<std::vector<std::string>>{{"time", "s", "21.500000"}}));
}

TEST(Xlsx, FailuresRaiseAndLeaveNothing) {
  support::TempDir dir{"writers"};
  struct Case {
    const char* name;
    std::string sheet;
    std::string path;
  };
  const Case cases[] = {
      {"sheet name with a slash", "a/b", dir / "x.xlsx"},
      {"sheet name over 31 characters", std::string(32, 'n'), dir / "x.xlsx"},
      {"directory does not exist", "ok", dir / "missing/x.xlsx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workbook wb;
    wb[c.sheet].Columns = {"a"};
    wb[c.sheet].Data.push_back(json::object{{"a", "1"}});
    EXPECT_THROW(common::exportToExcel(wb, c.path), std::exception);
    // Checked after each case: a failed export leaves neither the target nor a temporary file
    // behind.
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(Xlsx, StreamingWriterKeepsEveryRow) {
  support::TempDir dir{"writers"};
  common::XlsxWriter x(dir / "big.xlsx");
  x.AddSheet("传感器数据");
  const int kRows = 5000;
  // 5000 rows go through the constant-memory path. The middle cell is nullopt, so row 4321 reads
  // back as {"4321", "", "v30247"}, since 4321*7 is 30247.
  for (int i = 0; i < kRows; ++i) x.AddRow({std::to_string(i), std::nullopt, "v" + std::to_string(i * 7)});
  x.AddSheet("second");
  x.AddRow({"only"});
  x.Close();
  json::value book = ReadXlsx(dir / "big.xlsx");
  ASSERT_TRUE(book.is_object());
  auto first = Cells(book.at("sheets").at(0));
  ASSERT_EQ(first.size(), size_t(kRows));
  EXPECT_EQ(first[4321], (std::vector<std::string>{"4321", "", "v30247"}));
  EXPECT_EQ(Cells(book.at("sheets").at(1)), (std::vector<std::vector<std::string>>{{"only"}}));
}

// A writer destroyed without Close frees its workbook unwritten, so no file appears at all.
TEST(Xlsx, UnclosedWriterLeavesNoFiles) {
  support::TempDir dir{"writers"};
  {
    common::XlsxWriter x(dir / "never.xlsx");
    x.AddSheet("a");
    x.AddRow({"1"});
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Kml, DocumentAndCoordinates) {
  support::TempDir dir{"writers"};
  // A stale file with the KML name is already there, and ToKml must overwrite it.
  std::ofstream(dir / common::kKmlFileName) << "old content that must go";
  common::irCamExport rows = {
      json::object{{"zorid", 1001}, {"longitude", "120.5"}, {"latitude", "30.25"}},
      json::object{{"zorid", "imei-<&>"}, {"longitude", 121.125}, {"latitude", 1e-7}},
      json::object{{"zorid", 1003}, {"latitude", nullptr}},                               // both missing/null
      json::object{{"zorid", 1004}, {"longitude", "east"}, {"latitude", true}},           // unreadable kinds
      json::object{{"zorid", 1005}, {"longitude", 118}, {"latitude", "-0.5"}},           // integer member
  };
  std::ostringstream diag;
  common::ToKml(rows, dir.path(), diag);
  EXPECT_EQ(diag.str(), "f: 0\nlat: 0\n");

  std::string path = dir / common::kKmlFileName;
  // Expected mode: 0644 less the process umask, so 0644 under a 022 mask.
  EXPECT_EQ(ModeOf(path), 0644 & ~Umask());
  std::string text = sys::ReadFile(path);
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\">"
                           "<Document><name>红外相机位点</name><Placemark><name>1001</name><LookAt><longitude>120.5"
                           "</longitude><latitude>30.25</latitude><altitudeMode>clampToGround</altitudeMode></LookAt>"
                           "<Point><coordinates>120.5,30.25</coordinates></Point></Placemark>";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // Everything after the XML declaration must sit on one line.
  EXPECT_EQ(text.find('\n', head.size()), std::string::npos) << "no line breaks after the declaration";

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  pugi::xml_node document = doc.child("kml").child("Document");
  std::vector<std::pair<std::string, std::string>> got;
  for (pugi::xml_node pm : document.children("Placemark")) {
    got.emplace_back(pm.child_value("name"), pm.child("Point").child_value("coordinates"));
    // Each Placemark's LookAt must repeat the same longitude and latitude as its Point.
    EXPECT_EQ(std::string(pm.child("LookAt").child_value("longitude")) + "," + pm.child("LookAt").child_value("latitude"),
              got.back().second);
  }
  // The values are written as plain decimals, so 1e-7 becomes 0.0000001. A missing, null or
  // unreadable member gives 0. An integer member stays an integer (118). The name containing <&>
  // survives because it was escaped and pugixml decoded it.
  std::vector<std::pair<std::string, std::string>> want = {
      {"1001", "120.5,30.25"}, {"imei-<&>", "121.125,0.0000001"}, {"1003", "0,0"}, {"1004", "0,0"},
      {"1005", "118,-0.5"},
  };
  EXPECT_EQ(got, want);
}

TEST(Kml, UnwritableDirectoryRaises) {
  support::TempDir dir{"writers"};
  std::ostringstream diag;
  // A target directory that does not exist raises an error and is not created.
  EXPECT_THROW(common::ToKml({}, dir / "missing", diag), std::exception);
}

// The entries of an archive: name, compression method, content.
struct Entry {
  std::string name;
  int method;
  std::string data;
  // The defaulted == compares the name, the method and the data, so two lists of entries are equal
  // only when they match in the same order.
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> ReadZip(const std::string& path) {
  std::vector<Entry> out;
  int err = 0;
  // ZIP_CHECKCONS makes libzip check the archive's internal consistency while opening it. On
  // failure the error code is reported and an empty list is returned.
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << "libzip error " << err << " on " << path;
  if (!za) return out;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    zip_file_t* f = zip_fopen_index(za, i, 0);
    std::string data(st.size, '\0');
    // A zero-size entry is not read; its data stays the empty string.
    if (st.size) zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out.push_back({st.name, st.comp_method, data});
  }
  zip_close(za);
  return out;
}

TEST(Zip, PacksDepthFirstAndRemovesFiles) {
  support::TempDir dir{"writers"};
  std::string src = dir / "work";
  fs::create_directories(src + "/sub/deeper");
  fs::create_directories(src + "/empty");
  // 300000 identical bytes deflate to a small fraction of their size, which the 10000-byte bound
  // checks.
  std::string big(300000, 'x');  // compressible: Deflate must shrink it
  std::ofstream(src + "/b.kml") << "kml";
  std::ofstream(src + "/a.xlsx") << big;
  std::ofstream(src + "/sub/z.txt") << "z";
  std::ofstream(src + "/sub/deeper/相机.jpg") << "jpg";
  std::ofstream(src + "/c") << "";
  fs::create_symlink(src + "/b.kml", src + "/link");

  std::string archive = dir / "红外相机数据7.zip";
  common::toZip(src, archive);

  // Entries come out in byte order of their paths, every one with Deflate. Neither the symbolic
  // link nor the empty directory gives an entry.
  std::vector<Entry> want = {
      {"a.xlsx", ZIP_CM_DEFLATE, big}, {"b.kml", ZIP_CM_DEFLATE, "kml"}, {"c", ZIP_CM_DEFLATE, ""},
      {"sub/deeper/相机.jpg", ZIP_CM_DEFLATE, "jpg"}, {"sub/z.txt", ZIP_CM_DEFLATE, "z"},
  };
  EXPECT_EQ(ReadZip(archive), want);
  EXPECT_LT(fs::file_size(archive), 10000u);
  // Expected mode: 0666 less the umask, so 0644 under a 022 mask.
  EXPECT_EQ(ModeOf(archive), 0666 & ~Umask());
  int status = 0;
  // unzip -t checks the archive independently of libzip; only its exit status matters here.
  Shell("unzip -tqq '" + archive + "'", &status);
  EXPECT_EQ(status, 0) << "unzip -t refused the archive";

  // Only the symbolic link and the (now empty) directories remain.
  std::vector<std::string> left;
  // After packing, the packed files are gone from the source tree.
  for (const auto& e : fs::recursive_directory_iterator(src)) left.push_back(fs::relative(e.path(), src).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"empty", "link", "sub", "sub/deeper"}));
}

TEST(Zip, EmptyDirectoryGivesAnEmptyArchive) {
  support::TempDir dir{"writers"};
  fs::create_directories(dir / "work");
  std::ofstream(dir / "out.zip") << "stale archive";
  // Packing an empty directory overwrites the stale archive with one that has no entries.
  common::toZip(dir / "work", dir / "out.zip");
  EXPECT_TRUE(ReadZip(dir / "out.zip").empty());
  int status = 0;
  // 2>&1 brings unzip's message on stderr into the captured output.
  std::string listing = Shell("unzip -l '" + (dir / "out.zip") + "' 2>&1", &status);
  EXPECT_NE(listing.find("zipfile is empty"), std::string::npos) << listing;  // a warning, not an error
}

TEST(Zip, FailuresRaiseAndKeepTheSources) {
  support::TempDir dir{"writers"};
  fs::create_directories(dir / "work");
  std::ofstream(dir / "work/a.txt") << "a";
  // A missing source raises and creates no archive.
  EXPECT_THROW(common::toZip(dir / "missing", dir / "x.zip"), std::exception);
  EXPECT_FALSE(fs::exists(dir / "x.zip"));
  // An unreachable target raises, and the source file is kept.
  EXPECT_THROW(common::toZip(dir / "work", dir / "no/such/dir/x.zip"), std::exception);
  EXPECT_TRUE(fs::exists(dir / "work/a.txt"));
}

}  // namespace

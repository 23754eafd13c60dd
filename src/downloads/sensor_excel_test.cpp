// The sensor workbook writer: cell texts, and workbooks read back with openpyxl.
#include "downloads/sensor_excel.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "downloads/download_test_util.h"

namespace downloads {
namespace {

namespace json = boost::json;
using download_testing::ReadWorkbook;
using support::TempDir;

TEST(SensorCellText, ValuesByKind) {
  struct Case {
    const char* json;  // the value, or nullptr for a missing one
    std::optional<std::string> want;
  } cases[] = {
      {"21.5", "21.500000"},
      {"253", "253.000000"},  // integers are numbers like any other
      {"-0.25", "-0.250000"},
      {"0.0000004", "0.000000"},
      {"0.0000005", "0.000000"},  // the double nearest 5e-7 lies just below it
      {"0.0000015", "0.000002"},  // and the one nearest 1.5e-6 just above
      {"1e21", "1000000000000000000000.000000"},
      {"12345678901234567890", "12345678901234567168.000000"},  // as the nearest double
      {"\"25.3\"", "25.3"},  // scaled readings are stored as texts and keep their digits
      {"\"\"", ""},
      {"\"土壤\"", "土壤"},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{\"a\":1}", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "(missing)");
    if (!c.json) {
      EXPECT_EQ(SensorCellText(nullptr), c.want);
      continue;
    }
    json::value v = json::parse(c.json);
    EXPECT_EQ(SensorCellText(&v), c.want);
  }
}

class SensorExcelTest : public ::testing::Test {
 protected:
  std::string Script() const { return std::string(DOWNLOADS_SOURCE_DIR) + "/package_dump.py"; }
  TempDir dir_{"sensor_excel"};
};

TEST_F(SensorExcelTest, HeadingThenRowsAsTextCells) {
  std::string path = dir_ / "7.xlsx";
  json::object heading{{"created", "更新时间"}, {"土壤温度", "土壤温度"}, {"土壤湿度", "土壤湿度"}};
  SensorExcel x(path, {"created", "土壤温度", "土壤湿度"}, heading);
  x.AddRow(json::parse(R"({"created":"2024-05-01 08:00:00","土壤温度":"21.5","土壤湿度":25})").as_object());
  // A missing reading leaves its cell empty; members outside the columns are not written.
  x.AddRow(json::parse(R"({"created":"2024-05-01 09:00:00","土壤湿度":"26.1","other":1})").as_object());
  x.Close();
  EXPECT_EQ(x.sheets(), 1);

  auto sheets = ReadWorkbook(Script(), path);
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].name, "传感器数据");
  EXPECT_TRUE(sheets[0].text_cells);
  std::vector<std::vector<std::string>> want = {
      {"更新时间", "土壤温度", "土壤湿度"},
      {"2024-05-01 08:00:00", "21.5", "25.000000"},
      {"2024-05-01 09:00:00", "", "26.1"},
  };
  EXPECT_EQ(sheets[0].rows, want);
}

TEST_F(SensorExcelTest, LongHistoryContinuesOnFurtherSheets) {
  struct Case {
    int readings;
    uint32_t per_sheet;
    std::vector<size_t> want_rows;  // rows per sheet, heading included
  } cases[] = {
      {0, 3, {1}},
      {2, 3, {3}},  // exactly full: no empty extra sheet
      {3, 3, {3, 2}},
      {7, 3, {3, 3, 3, 2}},
      {5, 2, {2, 2, 2, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.readings) + " readings, " + std::to_string(c.per_sheet) + " rows per sheet");
    std::string path = dir_ / ("long" + std::to_string(c.readings) + "_" + std::to_string(c.per_sheet) + ".xlsx");
    SensorExcel x(path, {"created", "v"}, json::object{{"created", "更新时间"}, {"v", "v"}}, c.per_sheet);
    for (int i = 0; i < c.readings; ++i) x.AddRow(json::object{{"created", "t" + std::to_string(i)}, {"v", i}});
    x.Close();
    EXPECT_EQ(x.sheets(), static_cast<int>(c.want_rows.size()));

    auto sheets = ReadWorkbook(Script(), path);
    ASSERT_EQ(sheets.size(), c.want_rows.size());
    int next = 0;  // every reading once, in order, each sheet headed
    for (size_t s = 0; s < sheets.size(); ++s) {
      EXPECT_EQ(sheets[s].name, s == 0 ? std::string("传感器数据") : "传感器数据" + std::to_string(s + 1));
      ASSERT_EQ(sheets[s].rows.size(), c.want_rows[s]);
      EXPECT_EQ(sheets[s].rows[0], (std::vector<std::string>{"更新时间", "v"}));
      for (size_t r = 1; r < sheets[s].rows.size(); ++r, ++next) {
        EXPECT_EQ(sheets[s].rows[r], (std::vector<std::string>{"t" + std::to_string(next), std::to_string(next) + ".000000"}));
      }
    }
    EXPECT_EQ(next, c.readings);
  }
}

TEST_F(SensorExcelTest, FailuresLeaveNoFile) {
  EXPECT_THROW(SensorExcel(dir_ / "x.xlsx", {"created"}, json::object{}, 1), std::exception);
  EXPECT_THROW(
      {
        SensorExcel x(dir_ / "missing/dir/x.xlsx", {"created"}, json::object{});
        x.Close();
      },
      std::exception);
  {
    SensorExcel abandoned(dir_ / "abandoned.xlsx", {"created"}, json::object{{"created", "更新时间"}});
    abandoned.AddRow(json::object{{"created", "t"}});
  }  // never closed
  EXPECT_FALSE(download_testing::fs::exists(dir_ / "x.xlsx"));
  EXPECT_FALSE(download_testing::fs::exists(dir_ / "abandoned.xlsx"));
  EXPECT_TRUE(download_testing::fs::is_empty(dir_.path()));
}

}  // namespace
}  // namespace downloads

/*
 * Builds one sensor's workbook from sensor_log in two passes inside one transaction. The first
 * pass decodes every row's props with DecodeProps and gathers the column keys and their headings.
 * The second pass streams the rows into a SensorExcel in created,id order. Sensor types that
 * ExportedSensorType rejects still have every props value decoded, so bad JSON still raises. Those
 * types collect no keys and skip the second pass, so their workbook holds only the "created"
 * heading row. Close runs last, after every row is added.
 */
#include "downloads/sensor_book.h"

#include <set>

#include <boost/json/parse.hpp>

#include "kelog/error.h"
#include "sqlet/sqlet.h"
#include "sys/time.h"

namespace downloads {

namespace {

namespace json = boost::json;

constexpr char kCreated[] = "created";
constexpr char kCreatedHeading[] = "更新时间";

// A missing props column or a non-text value raises. JSON null counts as no readings and yields an
// empty object. Any other non-object value, such as a number or an array, raises.
json::object DecodeProps(const sqlet::Record& r, int64_t zorid) {
  const sqlet::Value* v = r.Find("props");
  const std::string* text = v ? v->Text() : nullptr;
  if (!text) throw kelog::Error("sensor " + std::to_string(zorid) + ": reading without props");
  boost::system::error_code ec;
  json::value parsed = json::parse(*text, ec);
  if (ec) throw kelog::Error("sensor " + std::to_string(zorid) + ": props: " + ec.message());
  if (parsed.is_null()) return {};
  if (!parsed.is_object()) throw kelog::Error("sensor " + std::to_string(zorid) + ": props is not a JSON object");
  return std::move(parsed.get_object());
}

}  // namespace

bool ExportedSensorType(std::string_view type) {
  return type == "soil-sensor" || type == "air-sensor" || type == "wq-sensor";
}

void SensorWorkbook(sqlet::Pool& db, int64_t zorid, std::string_view type, const std::string& path,
                    uint32_t rows_per_sheet) {
  const bool exported = ExportedSensorType(type);
  sqlet::Begin(db, [&](sqlet::Tx& tx) {
    // Heading map: "created" first, so that a reading labelled "created" takes it over, as
    // its value takes over the row's time below.
    std::set<std::string> keys{kCreated};
    json::object heading;
    heading[kCreated] = kCreatedHeading;
    sqlet::Rows all = tx.Query("SELECT props FROM sensor_log WHERE zorid=?", {zorid});
    sqlet::FetchRow(all, [&](sqlet::Record& r) {
      json::object props = DecodeProps(r, zorid);
      if (exported) {
        for (const auto& kv : props) {
          // emplace reports true only the first time a key is seen, so each key's heading is set
          // once, to the key itself. "created" is already in the set, so the extra test lets a
          // reading's own "created" replace the default heading "更新时间".
          if (keys.emplace(kv.key()).second || kv.key() == kCreated) heading[kv.key()] = kv.key();
        }
      }
      return true;
    });

    // The set iterates in byte order, so "created" need not be the first column. For keys "湿度" and
    // "air" the columns are "air", "created", "湿度", because UTF-8 lead bytes sort after ASCII.
    SensorExcel book(path, std::vector<std::string>(keys.begin(), keys.end()), std::move(heading), rows_per_sheet);
    if (exported) {
      sqlet::Rows rows =
          tx.Query("SELECT zorid,props,created FROM sensor_log WHERE zorid=? ORDER BY created,id", {zorid});
      sqlet::FetchRow(rows, [&](sqlet::Record& r) {
        json::object row = DecodeProps(r, zorid);
        // A reading that carries its own "created" keeps it; only rows without one get the row's
        // created column as text.
        if (!row.contains(kCreated)) row[kCreated] = sys::FormatDateTime(r.Time("created"));
        book.AddRow(row);
        return true;
      });
    }
    book.Close();
  });
}

}  // namespace downloads

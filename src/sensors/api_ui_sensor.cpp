/*
 * Serves the environment-sensor page over GET and POST. A GET lists the sensors of one type
 * (labels, export and zorid+detail divert it), and a POST edits a sensor's name and coordinates.
 * Each handler ends the request with common::ReplyOk, which the [[noreturn]] functions rely on
 * never returning, so the first branch taken in ServeHTTP is the last one run. A sensor's readings
 * are stored as a JSON props text per row. The table's columns are built from the fixed ones plus
 * every props key seen on the page.
 */
#include "sensors/api_ui_sensor.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/endpoint.h"
#include "base/store.h"
#include "base/tokens.h"
#include "common/args.h"
#include "common/device_conditions.h"
#include "common/reply.h"
#include "downloads/downloads.h"
#include "kelog/kelog.h"
#include "ruta/error.h"
#include "ruta/json.h"
#include "sensors/vocabulary.h"
#include "sqlet/sqlet.h"
#include "sys/time.h"

namespace sensors {

namespace {

// A column heading: label is the text shown, and val is the key of the item field it shows.
boost::json::object Heading(std::string label, std::string val) {
  boost::json::object h;
  h["label"] = std::move(label);
  h["val"] = std::move(val);
  return h;
}

// The readings of a props text. One odd row must not cost the page: a props that is NULL,
// JSON null, not an object or not JSON at all holds no readings, and the row still shows its
// columns.
boost::json::object DecodeProps(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

// Reads the column named "count(*)". When the query returns no row, the count is 0.
int64_t Count(const std::string& query, const sqlet::Args& args) {
  std::optional<sqlet::Record> row = base::DB().QueryRow(query, args);
  return row ? row->Int("count(*)") : 0;
}

boost::json::object ListReply(boost::json::array title, int64_t total, boost::json::array list) {
  boost::json::object data;
  data["title"] = std::move(title);
  data["total"] = total;
  data["list"] = std::move(list);
  return data;
}

// Filters by the conditions from getConditionsDevice, the required type and an optional zorid,
// then pages by offset and limit. Each listed row gets its props keys as extra columns.
[[noreturn]] void SensorList(const ruta::Result& a, const sys::Clock& clock) {
  common::DeviceConditions c = common::getConditionsDevice(a);
  c.conds.push_back(" d.type=? ");
  c.args.push_back(a.FirstString("type"));
  std::string z = a.FirstString("zorid");
  if (!z.empty()) {
    c.conds.push_back(" d.zorid=? ");
    c.args.push_back(z);
  }
  const sys::TimePoint now = clock.Now();
  if (common::Given(a, "status")) {
    std::string s = a.FirstString("status");
    // Only a single status value filters. "0" keeps sensors whose update is older than
    // kSensorOnlineSec seconds, and any other single value keeps the rest. A list such as "0,1"
    // adds no condition, so it lists both.
    if (s.find(',') == std::string::npos) {
      // The complement of the row rule: a sensor exactly at the limit is online.
      c.conds.push_back(s == "0" ? " d.updated < ? " : " d.updated >= ? ");
      c.args.push_back(sys::FormatDateTime(now - std::chrono::seconds(kSensorOnlineSec)));
    }
  }
  const std::string where = common::WhereClause(c.conds);
  // The total comes from the SQL filter alone. The category check happens later, row by row.
  int64_t total = Count("SELECT count(*) FROM sensor d " + where, c.args);

  // Works on a copy so the count query above keeps its arguments without offset and limit. LIMIT
  // ?,? takes the offset first.
  sqlet::Args args = c.args;
  args.push_back(c.offset);
  args.push_back(c.limit);
  sqlet::Rows rows = base::DB().Query(
      "SELECT zorid,name,category,type,longitude,latitude,props,status,updated FROM sensor d " + where +
          "order by created desc LIMIT ?,? ",
      args);

  boost::json::array title;
  // Holds the item keys that already have a heading, so each props key gets one column, added the
  // first time it appears.
  std::set<std::string> keyed = {"zorid", "name", "longitude", "latitude"};  // item keys with a heading
  title.push_back(Heading("zorid", "zorid"));
  title.push_back(Heading("别名", "name"));
  title.push_back(Heading("经度", "longitude"));
  title.push_back(Heading("纬度", "latitude"));
  boost::json::array list;
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    // Skips rows whose type is not a sensor category. Returning true keeps the fetch going.
    if (!IsSensorCategory(r.Str("type"))) return true;
    boost::json::object props = DecodeProps(r.Str("props"));
    std::map<std::string, boost::json::value> item;  // a map: written in byte order of keys
    item["zorid"] = r.Int("zorid");
    item["name"] = r.Str("name");
    item["longitude"] = r.Str("longitude");
    item["latitude"] = r.Str("latitude");
    std::set<std::string> labels;
    for (const auto& kv : props) {
      // A props key named zorid, name, longitude or latitude replaces that column's value. updated
      // and status are set after this loop, so they always win.
      item[std::string(kv.key())] = kv.value();
      labels.emplace(kv.key());
    }
    sys::TimePoint updated = r.Time("updated");
    item["updated"] = sys::FormatDateTime(updated);
    // Uses the same `now` as the status filter, so listing and filtering agree on which sensors
    // are online.
    item["status"] = SensorOnline(updated, now) ? 1 : 0;
    // labels is a sorted set. New columns from one row are added in key order, after those from
    // earlier rows.
    for (const std::string& l : labels)
      if (keyed.insert(l).second) title.push_back(Heading(l, l));
    list.push_back(ruta::SortedObject(std::move(item)));
    return true;
  });
  // Status and update time always come last, after every props column.
  title.push_back(Heading("状态", "status"));
  title.push_back(Heading("更新时间", "updated"));
  common::ReplyOk(ListReply(std::move(title), total, std::move(list)));
}

// Lists one sensor's stored readings, newest first, with a column for every props key seen on the
// page.
[[noreturn]] void History(const ruta::Result& a) {
  std::string z = a.FirstString("zorid");
  std::optional<sqlet::Record> sensor = base::DB().QueryRow("SELECT zorid,type FROM sensor WHERE zorid=?", {z});
  // An unknown zorid is answered 403, not with an empty list.
  if (!sensor) throw ruta::HttpReply{403, nullptr, "详情信息不存在"};
  const bool shown = IsSensorCategory(sensor->Str("type"));

  common::DeviceConditions c = common::getConditionsDevice(a);
  const std::string where = common::WhereClause(c.conds);
  int64_t total = Count("SELECT count(*) FROM sensor_log " + where, c.args);
  sqlet::Args args = c.args;
  args.push_back(c.offset);
  args.push_back(c.limit);
  sqlet::Rows rows = base::DB().Query("SELECT zorid,props,created FROM sensor_log " + where + "ORDER BY created DESC LIMIT ?,?",
                                args);
  std::set<std::string> labels;
  boost::json::array list;
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    // For a type outside the sensor categories, the rows are still read and counted but none is
    // listed.
    if (!shown) return true;
    boost::json::object props = DecodeProps(r.Str("props"));
    std::map<std::string, boost::json::value> item;
    item["created"] = sys::FormatDateTime(r.Time("created"));
    for (const auto& kv : props) {
      item[std::string(kv.key())] = kv.value();
      labels.emplace(kv.key());
    }
    list.push_back(ruta::SortedObject(std::move(item)));
    return true;
  });
  boost::json::array title;
  title.push_back(Heading("更新时间", "created"));
  // The union of props keys on this page, in sorted order.
  for (const std::string& l : labels) title.push_back(Heading(l, l));
  common::ReplyOk(ListReply(std::move(title), total, std::move(list)));
}

// Queues an export only when zorid is given. Without zorid, or when the request cannot be stored
// (the failure is logged), the answer is still "ok".
[[noreturn]] void Export(const ruta::Result& a, int64_t max_pending) {
  if (common::Given(a, "zorid")) {
    downloads::Requested done;
    try {
      done = downloads::RequestDownloadFor(base::DB(), base::TokenUser(a.FirstString("t")), max_pending,
                                           downloads::DownloadType::kSensor, a.FirstString("zorid"));
    } catch (const std::exception& e) {
      // The user is told "ok" all the same; the request is simply not queued.
      kelog::Log("sensor export request not stored: {{err}}", {"err", e.what()});
    }
    // Too many pending downloads are answered with the quota reply instead of "ok".
    if (done.outcome == downloads::RequestOutcome::kOverQuota) throw downloads::OverQuotaReply(max_pending);
  }
  common::ReplyOk();
}

[[noreturn]] void Edit(const ruta::Result& a) {
  // zorid is required and must name an existing sensor. A missing one gets 400, an unknown one
  // gets 403.
  if (!common::Given(a, "zorid")) throw ruta::HttpReply{400, nullptr, "缺少zorid参数"};
  std::string z = a.FirstString("zorid");
  if (!base::DB().QueryRow("SELECT id FROM sensor d where d.zorid=?", {z})) throw ruta::HttpReply{403, nullptr, "当前设备信息不存在"};
  std::string sets;
  sqlet::Args args;
  // Only the columns given in the form are updated. Their values go into args in this order, and
  // zorid goes last for the WHERE clause.
  for (const char* col : {"name", "longitude", "latitude"}) {
    if (!common::Given(a, col)) continue;
    sets += std::string(" ") + col + "=?,";
    args.push_back(a.FirstString(col));
  }
  // No column was given, so the answer is "ok" without running an update.
  if (sets.empty()) common::ReplyOk();
  // Drops the trailing comma. For " name=?, latitude=?," the first non-comma is the leading blank,
  // and the last non-comma is the '?' before the final comma, giving " name=?, latitude=?".
  size_t b = sets.find_first_not_of(','), e = sets.find_last_not_of(',');
  sets = sets.substr(b, e - b + 1);
  args.push_back(z);
  try {
    base::DB().Exec("UPDATE sensor SET " + sets + " WHERE zorid=?", args);
  } catch (const std::exception& err) {
    // A failed update is logged with its reason and answered 403.
    kelog::Log("sensor {{zorid}} not saved: {{err}}", {"zorid", z, "err", err.what()});
    throw ruta::HttpReply{403, nullptr, "保存数据失败"};
  }
  common::ReplyOk();
}

}  // namespace

apiSensor::apiSensor() {
  base::InitOrDie(*this, "/api/ui/sensor",
            {ruta::PurposeEntry("环境传感器"), base::TokenParam(), ruta::Required(ruta::TextArg("type", "设备类型")),
             ruta::TextArg("zorid", "设备zorid"), ruta::TextArg("detail", "获取详情"),
             ruta::TextArg("name", "设备别名", "POST"), ruta::TextArg("longitude", "经度", "POST"),
             ruta::TextArg("latitude", "纬度", "POST"), ruta::TextArg("status", "设备状态,多个值逗号隔开"),
             ruta::TextArg("export", "导出"), ruta::TextArg("labels", "传感器类型"), base::PageParam(),
             base::LimitParam(), ruta::HelpParam()});
}

void apiSensor::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result& a) {
    // GET branches are tried in this order: labels, export, then the history (only when zorid and
    // detail are both given), and finally the list.
    if (r.method == "GET") {
      if (common::Given(a, "labels")) {
        boost::json::array labels;
        // The three sensor categories, each as a heading whose val is the category name used as a
        // type.
        labels.push_back(Heading("气象", std::string(kAirSensor.name)));
        labels.push_back(Heading("土壤", std::string(kSoilSensor.name)));
        labels.push_back(Heading("水质", std::string(kWqSensor.name)));
        common::ReplyOk(std::move(labels));
      }
      if (common::Given(a, "export")) Export(a, max_pending_downloads);
      if (common::Given(a, "zorid") && common::Given(a, "detail")) History(a);
      SensorList(a, *clock_);
    }
    if (r.method == "POST") Edit(a);
    throw ruta::HttpReply{0, "data", "ok"};
  });
}

}  // namespace sensors

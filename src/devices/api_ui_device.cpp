#include "devices/api_ui_device.h"

#include <boost/json/parse.hpp>
#include <optional>
#include <unordered_map>

#include "base/endpoint.h"
#include "base/links.h"
#include "base/store.h"
#include "common/args.h"
#include "common/device_conditions.h"
#include "common/reply.h"
#include "devices/device_export.h"
#include "devices/device_rows.h"
#include "devices/sql_util.h"
#include "kelog/kelog.h"
#include "ruta/error.h"
#include "ruta/json.h"
#include "sqlet/sqlet.h"
#include "sys/strings.h"

namespace devices {

namespace json = boost::json;

namespace {

// Status labels offered by the console's filter, per category.
constexpr char kStatusLabels[] = R"({
  "station": [{"label": "正常", "val": "1"}, {"label": "异常", "val": "0"}],
  "camera": [{"label": "正常", "val": "1"}, {"label": "异常", "val": "0"}],
  "sensor": [{"label": "正常", "val": "1"}, {"label": "异常", "val": "0"}]
})";

// The partner rows of one page: the selected ext_device rows in id order, with the first
// ext_device_log text of each, read in one query for the whole page.
void AppendPartners(json::array& list, const std::string& selection, const sqlet::Args& sel_args, PartnerWindow win,
                    const std::string& time_limit) {
  sqlet::Args args = sel_args;
  args.emplace_back(win.offset);
  args.emplace_back(win.count);
  struct Partner {
    std::string id, imei, ident, lon, lat, updated;
  };
  std::vector<Partner> partners;
  auto rows = base::DB().Query("SELECT id, imei, ident, lon, lat, updated FROM ext_device " + selection +
                             " ORDER BY id LIMIT ?, ?",
                         args);
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    partners.push_back({r.Str("id"), r.Str("imei"), r.Str("ident"), r.Str("lon"), r.Str("lat"), r.Str("updated")});
    return true;
  });
  if (partners.empty()) return;

  // The first log row of each device in the order of the (device_id, key, tag) key.
  std::unordered_map<std::string, std::optional<std::string>> logs;
  std::string in;
  sqlet::Args ids;
  for (const auto& p : partners) {
    in += in.empty() ? "?" : ",?";
    ids.emplace_back(p.id);
  }
  auto lrows = base::DB().Query(
      "SELECT device_id, text FROM (SELECT device_id, text, ROW_NUMBER() OVER "
      "(PARTITION BY device_id ORDER BY `key`, tag) AS rn FROM ext_device_log WHERE device_id IN (" +
          in + ")) first_log WHERE rn=1",
      ids);
  sqlet::FetchRow(lrows, [&](sqlet::Record& r) {
    const sqlet::Value* text = r.Find("text");
    logs[r.Str("device_id")] = text && !text->IsNull() ? std::optional<std::string>(r.Str("text"))
                                                       : std::optional<std::string>(std::string());
    return true;
  });
  for (const auto& p : partners) {
    auto it = logs.find(p.id);
    list.push_back(PartnerRow(p.imei, p.ident, p.lon, p.lat, p.updated, time_limit,
                              it == logs.end() ? std::nullopt : it->second));
  }
}

// Changes only the members asked for, inside the stored props, in one statement: members the
// upstream writes meanwhile (power, storage, habitat) are never put back to an older value.
// A device that is missing or whose props is no object, and a failed statement, raise.
void Edit(const ruta::Result& args) {
  if (!common::Given(args, "zorid")) {
    throw ruta::HttpReply{400, nullptr, "缺少设备zorid参数"};
  }
  const std::string zorid = args.FirstString("zorid");
  std::string set;
  sqlet::Args sql_args;
  for (const char* key : {"name", "longitude", "latitude"}) {
    if (!common::Given(args, key)) continue;
    set += std::string(",'$.") + key + "',?";
    sql_args.emplace_back(args.FirstString(key));
  }
  sql_args.emplace_back(zorid);
  int64_t matched = 0;
  if (set.empty()) {
    matched = QueryCount(base::DB(), "SELECT count(*) FROM device WHERE zorid=? AND JSON_TYPE(props)='OBJECT'", sql_args);
  } else {
    matched = base::DB().Exec("UPDATE device SET props=JSON_SET(props" + set + ") WHERE zorid=? AND JSON_TYPE(props)='OBJECT'",
                        sql_args)
                  .rows_affected;  // rows matched: the pool's connections report found rows
  }
  if (matched == 0) throw kelog::Error("device " + zorid + ": no such device, or its props is not an object");
  common::ReplyOk(nullptr);
}

}  // namespace

apiDevice::apiDevice() {
  const ruta::Param slabel = ruta::Arg("slabel", "int", "设备搜素条件状态标签");
  const ruta::Param category = ruta::Required(ruta::TextArg("category", "设备类型"));
  base::InitOrDie(*this, "/api/ui/device",
            {ruta::PurposeEntry("设备列表等"), base::TokenParam(), category, ruta::TextArg("zorid", "设备zorid"),
             ruta::TextArg("status", "设备状态,多个值逗号隔开"), ruta::TextArg("name", "设备别名", "POST"),
             ruta::TextArg("longitude", "经度", "POST"), ruta::TextArg("latitude", "纬度", "POST"), ruta::TextArg("type", "相同设备小类型"),
             ruta::TextArg("export", "导出"), slabel, base::PageParam(), base::LimitParam(), ruta::HelpParam()});
}

void apiDevice::ServeHTTP(http::Response& w, http::Request& r) {
  kelog::Catch({"basename", "api_device"}, [&] {
    base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result& args) {
      if (r.method == "POST") Edit(args);
      if (r.method == "DELETE") return;
      if (r.method != "GET") throw ruta::HttpReply{405, nullptr, "Method Not Allowed"};

      const std::string category = args.FirstString("category");
      if (common::Given(args, "slabel")) {
        static const json::value labels = json::parse(kStatusLabels);
        const json::value* l = labels.get_object().if_contains(category);
        common::ReplyOk(l ? *l : json::value(nullptr));
      }

      const int64_t now_ms = clock->NowMs();
      common::DeviceConditions dc = common::getConditionsDevice(args);
      std::vector<std::string> conds = dc.conds;
      sqlet::Args sql_args = dc.args;
      conds.push_back(" JSON_UNQUOTE(JSON_EXTRACT(d.props,'$.type'))=? ");
      sql_args.emplace_back(category);
      const std::string status = args.FirstString("status");
      if (!status.empty() && (category == "station" || category == "camera")) {
        std::vector<std::string> states = sys::Split(status, ',');
        if (states.size() == 1) {
          const bool bad = states[0] == "0";
          if (category == "station") {
            sql_args.emplace_back(now_ms - kStationOfflineMs);
            // The complement of the row rule, so that a station at the limit is listed as normal.
            conds.push_back(bad ? " d.updated < ? " : " d.updated >= ? ");
          } else {
            // The camera rows' own rule: "0" lists the rows shown abnormal, any other value the normal ones.
            const std::string unwell = CameraUnwellSql(now_ms, sql_args);
            conds.push_back(bad ? unwell : "NOT " + unwell);
          }
        }
      }
      const std::string where = common::WhereClause(conds);
      const bool camera = category == "camera";

      int64_t total = QueryCount(base::DB(), "SELECT count(*) FROM device d " + where, sql_args);
      const int64_t devices = total;

      // Partner cameras: normal rows, filtered by age only for a status of exactly "0" or "1".
      const std::string time_limit = PartnerTimeLimit(now_ms);
      std::string selection = "WHERE status=0";
      sqlet::Args sel_args;
      // The device filter applies to partner cameras by their identifier, by the same rule.
      const std::string zorid = args.FirstString("zorid");
      if (!zorid.empty()) {
        selection += zorid.find('%') != std::string::npos ? " AND imei LIKE ?" : " AND imei=?";
        sel_args.emplace_back(zorid);
      }
      // The same reading of `status` as for own cameras: one value, "0" the stale rows, any
      // other the fresh ones; several values or none, no filter.
      if (!status.empty() && status.find(',') == std::string::npos) {
        selection += status == "0" ? " AND updated<?" : " AND updated>=?";
        sel_args.emplace_back(time_limit);
      }
      if (camera) total += QueryCount(base::DB(), "SELECT count(*) FROM ext_device " + selection, sel_args);

      json::array list;
      sqlet::Args page_args = sql_args;
      page_args.emplace_back(dc.offset);
      page_args.emplace_back(dc.limit);
      auto rows = base::DB().Query("SELECT d.zorid, d.props, d.updated FROM device d " + where +
                                 " order by created desc LIMIT ?,? ",
                             page_args);
      sqlet::FetchRow(rows, [&](sqlet::Record& rec) {
        json::object row = DeviceRow(category, rec.Int("zorid"), rec.Str("props"), rec.Int("updated"), now_ms);
        if (category == "station" || camera) list.push_back(std::move(row));
        return true;
      });
      if (camera && dc.limit > 0 && static_cast<int64_t>(list.size()) < dc.limit) {
        AppendPartners(list, selection, sel_args, PartnerPage(devices, dc.page, dc.limit),
                       time_limit);
      }

      if (common::Given(args, "export")) {
        std::string name = ExportDeviceList(list, settings.media_path);
        // A signed link: it opens the archive without the console's session, until it expires.
        common::ReplyOk(json::value(json::string(base::ResourceLink(settings.addr, name, now_ms / 1000))));
      }
      json::object data;
      data["total"] = total;
      data["list"] = std::move(list);
      common::ReplyOk(std::move(data));
    });
  });
}

}  // namespace devices

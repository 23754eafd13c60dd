/*
 * Serves survey reports. GET with kind=rai gives relative abundance rows per deployment and
 * species; kind=activity gives detections by hour. ReadInputs gathers the filtered deployments,
 * clipped to the requested range, together with the times of their animal observations. RaiRows or
 * ActivityRows then turn these into rows using the independence interval from settings. Each row
 * goes into both the JSON list and a sheet row, and export=1 writes the sheet to an XLSX file and
 * replies with its link instead of the list.
 */
#include <map>

#include "base/endpoint.h"
#include "base/links.h"
#include "base/store.h"
#include "biodiv/api_ui_biodiv.h"
#include "biodiv/api_util.h"
#include "biodiv/reports.h"
#include "common/args.h"
#include "common/reply.h"
#include "common/xlsx.h"
#include "ruta/error.h"
#include "ruta/json.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"
#include "sys/file.h"

namespace biodiv {

namespace {

namespace json = boost::json;

// The deployments of the filter, clipped to [from, to], with the times of their animal
// observations by species (in the same range).
std::vector<RaiInput> ReadInputs(const ruta::Result& a) {
  // Both ends are optional; an absent end keeps the deployment's own start or end.
  std::optional<int64_t> from = TimeArg(a, "from"), to = TimeArg(a, "to");
  std::string where = " WHERE 1=1";
  sqlet::Args args;
  if (std::string z = a.FirstString("zorid"); !z.empty()) {
    where += " AND d.zorid=?";
    args.emplace_back(z);
  }
  if (std::string d = a.FirstString("deployment"); !d.empty()) {
    where += " AND d.id=?";
    args.emplace_back(d);
  }
  // Keeps the deployments that overlap [from, to].
  if (from) {
    where += " AND d.end_ts>=?";
    args.emplace_back(*from);
  }
  if (to) {
    where += " AND d.start_ts<=?";
    args.emplace_back(*to);
  }
  sqlet::Pool& db = base::DB();
  std::vector<RaiInput> inputs;
  std::map<int64_t, size_t> index;
  {
    sqlet::Rows rows = db.Query("SELECT d.id,d.zorid,d.start_ts,d.end_ts FROM bio_deployment d" + where +
                                    " ORDER BY d.zorid,d.start_ts,d.id",
                                args);
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      RaiInput in;
      in.deployment = r.Int("id");
      in.zorid = r.Int("zorid");
      // Clips each deployment to the range: with from at kT0+1500, a deployment starting at kT0 is
      // counted from kT0+1500.
      in.start = from ? std::max(*from, r.Int("start_ts")) : r.Int("start_ts");
      in.end = to ? std::min(*to, r.Int("end_ts")) : r.Int("end_ts");
      // index maps a deployment id to its slot in inputs, so observation times can be attached
      // below.
      index[in.deployment] = inputs.size();
      inputs.push_back(std::move(in));
      return true;
    });
  }
  std::string owhere;
  // The observation query repeats where on alias d, so its argument list starts with the same
  // values, then adds the time values in the order owhere adds its '?'.
  sqlet::Args oargs = args;
  if (from) {
    // An observation's time is the photo's shoot time at media level and the event's start at
    // event level. Unlike the overlap test on deployments, both ends test this single time.
    owhere += " AND COALESCE(m.shoot_ts,e.start_ts)>=?";
    oargs.emplace_back(*from);
  }
  if (to) {
    owhere += " AND COALESCE(m.shoot_ts,e.start_ts)<=?";
    oargs.emplace_back(*to);
  }
  // Only animal observations that name a species are read; blank, human and other types are left
  // out of both reports.
  sqlet::Rows rows = db.Query(
      "SELECT o.deployment_id,o.scientific_name,COALESCE(m.shoot_ts,e.start_ts) AS t FROM observation o "
      "JOIN bio_deployment d ON d.id=o.deployment_id LEFT JOIN bio_event e ON e.id=o.event_id "
      "LEFT JOIN bio_media m ON o.level='media' AND m.resource_id=o.resource_id" + where +
          " AND o.type='animal' AND o.scientific_name<>''" + owhere,
      oargs);
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    auto it = index.find(r.Int("deployment_id"));
    // Skips rows for deployments not read above; otherwise appends the time under its species.
    if (it != index.end()) inputs[it->second].records[r.Str("scientific_name")].push_back(r.Int("t"));
    return true;
  });
  return inputs;
}

// The rows as an XLSX file in the media directory; a signed link to it.
std::string ExportSheet(const std::vector<std::string>& header, const std::vector<common::XlsxWriter::Row>& rows,
                        const std::string& sheet, const Settings& s, int64_t now) {
  // The random part keeps names apart among exports sharing the one media directory.
  const std::string name = "物种报告-" + sys::RandomHex(8) + ".xlsx";
  common::XlsxWriter x(sys::JoinPath(s.media_path, name));
  x.AddSheet(sheet);
  x.AddRow(common::XlsxWriter::Row(header.begin(), header.end()));
  for (const auto& r : rows) x.AddRow(r);
  // Close finishes the file before the link to it is built.
  x.Close();
  return base::ResourceLink(s.addr, name, now);
}

}  // namespace

apiReport::apiReport() {
  base::InitOrDie(*this, "/api/ui/report",
                  {ruta::PurposeEntry("调查报告"), base::TokenParam(), ruta::TextArg("kind", "报告类型 rai activity"),
                   ruta::TextArg("zorid", "设备zorid"), ruta::TextArg("deployment", "部署id"),
                   ruta::TextArg("from", "开始时间 YYYY-MM-DD HH:MM:SS"), ruta::TextArg("to", "结束时间 YYYY-MM-DD HH:MM:SS"),
                   ruta::TextArg("export", "1=导出XLSX"), ruta::HelpParam()});
}

// Reads the inputs once and builds the chosen report. Both kinds fill the same list and sheet;
// with export=1, ReplyOk ends the handler with the link before the list reply.
void apiReport::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result& a) {
    if (r.method != "GET") throw ruta::HttpReply{405, nullptr, "Method Not Allowed"};
    const std::string kind = a.FirstString("kind");
    if (kind != "rai" && kind != "activity") throw ruta::HttpReply{400, nullptr, "kind 应为 rai 或 activity"};
    const bool excel = a.FirstString("export") == "1";
    // settings.independence_min is in minutes and the row builders get seconds, so 30 becomes
    // 1800.
    const int64_t independence = settings.independence_min * 60;
    std::vector<RaiInput> inputs = ReadInputs(a);
    json::array list;
    std::vector<common::XlsxWriter::Row> sheet;
    // Sheet cells are text, so doubles go through the JSON number formatter; the JSON list keeps
    // them as numbers.
    auto two = [](double x) { return ruta::FormatJsonNumber(x); };
    if (kind == "rai") {
      for (const RaiRow& row : RaiRows(inputs, independence)) {
        const Species* s = species->Find(row.species);
        json::object o;
        o["deployment"] = row.deployment;
        o["zorid"] = row.zorid;
        o["species"] = row.species;
        o["chinese_name"] = s ? s->chinese : "";
        o["trap_days"] = row.trap_days;
        o["detections"] = row.detections;
        o["rai"] = row.rai;
        list.push_back(std::move(o));
        sheet.push_back({std::to_string(row.deployment), std::to_string(row.zorid), row.species,
                         s ? s->chinese : "", two(row.trap_days), std::to_string(row.detections), two(row.rai)});
      }
      if (excel) {
        common::ReplyOk(json::value(json::string(ExportSheet(
            {"部署", "设备", "学名", "中文名", "相机日", "独立探测", "RAI"}, sheet, "RAI", settings, clock->NowSec()))));
      }
    } else {
      for (const ActivityRow& row : ActivityRows(inputs, independence)) {
        json::object o;
        o["species"] = row.species;
        o["hour"] = row.hour;
        o["detections"] = row.detections;
        list.push_back(std::move(o));
        sheet.push_back({row.species, std::to_string(row.hour), std::to_string(row.detections)});
      }
      if (excel) {
        common::ReplyOk(json::value(json::string(
            ExportSheet({"学名", "小时", "独立探测"}, sheet, "活动节律", settings, clock->NowSec()))));
      }
    }
    json::object data;
    // total is the number of rows returned; this endpoint has no paging.
    data["total"] = static_cast<int64_t>(list.size());
    data["list"] = std::move(list);
    common::ReplyOk(std::move(data));
  });
}

}  // namespace biodiv

#include "devices/api_ui_ircam.h"

#include <map>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/endpoint.h"
#include "base/store.h"
#include "biodiv/observations.h"
#include "base/tokens.h"
#include "common/args.h"
#include "common/device_conditions.h"
#include "common/number_text.h"
#include "common/paging.h"
#include "common/reply.h"
#include "common/resource_status.h"
#include "devices/device_rows.h"
#include "devices/resource_rows.h"
#include "devices/sql_util.h"
#include "downloads/downloads.h"
#include "kelog/kelog.h"
#include "ruta/error.h"
#include "sqlet/sqlet.h"

namespace devices {

namespace json = boost::json;

namespace {

int64_t Int(const sqlet::Record& r, const char* col) { return common::ReadInt(r.Str(col)).value_or(0); }

// Runs a count statement whose failure only leaves the counts at 0.
void Counts(const std::string& query, const sqlet::Args& args, std::vector<int64_t*> out) {
  try {
    sqlet::Rows rows = base::DB().Query(query, args);
    if (rows.Next()) {
      for (size_t i = 0; i < out.size(); ++i) {
        sqlet::Value v = rows.Get(i);
        if (const std::string* t = v.Text()) *out[i] = common::ReadInt(*t).value_or(0);
      }
    }
    rows.Close();
  } catch (const std::exception& e) {
    kelog::Log("ircam: count failed: {{error}}", {"error", e.what()});
  }
}

// Records a request for a package of one camera's resources, or of all of them when `zorid`
// is absent, empty or kKindAll. A `zorid` that names neither a partner camera (its imei) nor
// an own camera (a camera device of that integer zorid) is refused with code 403: queuing a
// package of everything for a typing error costs hours of packing. A failed lookup or insert
// raises (the internal-error reply), never "ok".
void DownloadRequest(const ruta::Result& args, int64_t max_pending) {
  std::string v = args.FirstString("zorid");
  int64_t zorid = 0;
  std::string imei;
  if (!v.empty() && v != kKindAll) {
    if (QueryCount(base::DB(), "SELECT count(*) FROM ext_device WHERE imei=?", {v}) > 0) {
      imei = v;
    } else {
      zorid = common::ReadInt(v).value_or(0);
      if (zorid <= 0 || QueryCount(base::DB(),
                                   "SELECT count(*) FROM device d WHERE d.zorid=? AND "
                                   "JSON_UNQUOTE(JSON_EXTRACT(d.props,'$.type'))='camera'",
                                   {zorid}) == 0) {
        throw ruta::HttpReply{403, json::value(json::string(v)), "没有这台相机: 既不是本平台的也不是合作方的相机"};
      }
    }
  }
  // At most max_pending packages of one login wait at once; the same request again is
  // answered as the first was, without a second row.
  const downloads::Requested done = downloads::RequestDownloadFor(
      base::DB(), base::TokenUser(args.FirstString("t")), max_pending, downloads::DownloadType::kCamera, zorid, imei);
  if (done.outcome == downloads::RequestOutcome::kOverQuota) throw downloads::OverQuotaReply(max_pending);
  common::ReplyOk(nullptr);
}

void ResourceList(const ruta::Result& args, const std::string& fserve_addr) {
  const std::string v = args.FirstString("zorid");
  const std::string k = args.FirstString("r_type");
  const bool kind_given = common::Given(args, "r_type");
  const common::PageWindow window = common::ListPage(args);
  const int64_t page = window.page, limit = window.limit, offset = window.offset;

  std::vector<std::string> conds = {"r.status=?"};
  sqlet::Args sql_args = {ToInt(common::ResourceStatus::kNormal)};
  if (!v.empty()) {
    conds.push_back(" r.zorid=? ");
    sql_args.emplace_back(v);
  }
  if (kind_given && k != kKindAll) {
    conds.push_back(" r.r_type_label=? ");
    sql_args.emplace_back(k);
  }
  const std::string where = common::WhereClause(conds);

  int64_t po = 0, ho = 0, vo = 0;
  Counts("SELECT SUM(CASE r_type_label WHEN '标清图' THEN 1 ELSE 0 END) AS photo_t, "
         "SUM(CASE r_type_label WHEN '高清图' THEN 1 ELSE 0 END) AS hd_photo_t, "
         "SUM(CASE r_type_label WHEN '小视频' THEN 1 ELSE 0 END) AS video_t FROM resource r " + where,
         sql_args, {&po, &ho, &vo});

  json::array list;
  sqlet::Args page_args = sql_args;
  page_args.emplace_back(offset);
  page_args.emplace_back(limit);
  // The page is cut from `resource` alone (sorting only keys), and only its rows are joined.
  // sync_resource.id is utf8mb3 while resource.id is utf8mb4: the key is converted so that
  // the join can use sync_resource's unique index (ids are ASCII file names) instead of
  // scanning it once per resource row.
  auto rows = base::DB().Query(
      "SELECT r.id, r.zorid, r.file_type, r.r_type_label, r.shoot_ts, r.hd_meta_no, r.video_meta_no, r.place_date, "
      "if(sr.hd_state is not null,sr.hd_state,0) as hd_state, "
      "if(sr.video_state is not null,sr.video_state,0) as video_state, "
      "JSON_EXTRACT(d.props,'$.habitat') as c_biotope, d.updated as c_hts "
      "FROM (SELECT r.id FROM resource r " + where + " order by r.shoot_ts DESC LIMIT ?,?) page "
      "JOIN resource r ON r.id=page.id "
      "LEFT JOIN sync_resource sr ON sr.id=CONVERT(r.id USING utf8mb3) "
      "LEFT JOIN device d ON r.zorid=d.zorid order by r.shoot_ts DESC",
      page_args);
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    OwnResource res;
    res.id = r.Str("id");
    res.zorid = Int(r, "zorid");
    res.file_type = Int(r, "file_type");
    res.r_type_label = r.Str("r_type_label");
    res.shoot_ts = Int(r, "shoot_ts");
    res.hd_meta_no = r.Str("hd_meta_no");
    res.video_meta_no = r.Str("video_meta_no");
    res.place_date = r.Str("place_date");
    res.hd_state = Int(r, "hd_state");
    res.video_state = Int(r, "video_state");
    const sqlet::Value* hab = r.Find("c_biotope");
    if (hab && !hab->IsNull()) res.habitat = r.Str("c_biotope");
    list.push_back(OwnResourceRow(res, k, fserve_addr));
    return true;
  });
  // The species tagged on each photo of the page (event- and photo-level observations).
  {
    std::vector<std::string> ids;
    for (const json::value& row : list) ids.push_back(std::string(row.at("id").as_string()));
    std::map<std::string, std::vector<std::string>> tags = biodiv::SpeciesOfResources(base::DB(), ids);
    for (json::value& row : list) {
      json::array names;
      auto it = tags.find(std::string(row.at("id").as_string()));
      if (it != tags.end())
        for (const std::string& n : it->second) names.emplace_back(n);
      row.as_object()["species"] = std::move(names);
    }
  }

  // Partner resources: HD images and videos only, and only when the kind asks for them.
  int64_t he = 0, ve = 0;
  if (kind_given && (k == kKindAll || k == kKindHd || k == kKindVideo)) {
    std::vector<std::string> pconds = {"status=?"};
    sqlet::Args pargs = {ToInt(common::ResourceStatus::kNormal)};
    if (!v.empty()) {
      pconds.push_back(" imei=? ");
      pargs.emplace_back(v);
    }
    if (k != kKindAll) {
      pconds.push_back(" r_type_label=? ");
      pargs.emplace_back(k);
    }
    const std::string pwhere = common::WhereClause(pconds);
    Counts("SELECT SUM(CASE r_type_label WHEN '高清图' THEN 1 ELSE 0 END) AS hd_photo_t, "
           "SUM(CASE r_type_label WHEN '小视频' THEN 1 ELSE 0 END) AS video_t FROM ext_resource " + pwhere,
           pargs, {&he, &ve});
    const int64_t own = k == kKindAll ? po + ho + vo : k == kKindHd ? ho : vo;
    if (limit > 0 && static_cast<int64_t>(list.size()) < limit) {
      PartnerWindow win = PartnerPage(own, page, limit);
      pargs.emplace_back(win.offset);
      pargs.emplace_back(win.count);
      auto prow = base::DB().Query(
          "SELECT id, imei, file_type, r_type_label, shoot_ts, hd_meta_no, video_meta_no, place_date "
          "FROM ext_resource " + pwhere + " order by shoot_ts DESC LIMIT ?,?",
          pargs);
      sqlet::FetchRow(prow, [&](sqlet::Record& r) {
        json::object row = PartnerResourceRow(r.Str("id"), r.Str("imei"), Int(r, "file_type"), r.Str("r_type_label"),
                                              Int(r, "shoot_ts"), r.Str("hd_meta_no"), r.Str("video_meta_no"),
                                              fserve_addr);
        row["species"] = json::array();  // partner photos are not tagged here
        list.push_back(std::move(row));
        return true;
      });
    }
  }

  json::object data;
  data["total"] = po + ho + he + vo + ve;
  data["photo_t"] = po;
  data["hd_photo_t"] = ho + he;
  data["video_t"] = vo + ve;
  data["list"] = std::move(list);
  common::ReplyOk(std::move(data));
}

void Selector(const ruta::Result& args) {
  json::array list;
  int64_t s = 0;
  auto own = base::DB().Query(
      "SELECT d.zorid, d.props, d.updated FROM device d WHERE JSON_UNQUOTE(JSON_EXTRACT(d.props,'$.type'))=? "
      "order by created desc ",
      {args.FirstString("category")});
  sqlet::FetchRow(own, [&](sqlet::Record& r) {
    json::value props;
    try {
      props = json::parse(r.Str("props"));
    } catch (const std::exception& e) {
      throw kelog::Error("props of device " + r.Str("zorid") + ": " + e.what());
    }
    if (!props.is_object()) throw kelog::Error("props of device " + r.Str("zorid") + " is not an object");
    const json::value* name = props.get_object().if_contains("name");
    json::object row;
    row["s"] = ++s;
    row["zorid"] = Int(r, "zorid");
    row["name"] = name && !name->is_null() ? *name : json::value("-");
    list.push_back(std::move(row));
    return true;
  });
  auto partners = base::DB().Query("SELECT d.imei, d.ident FROM ext_device d WHERE type='camera' order by created desc ");
  sqlet::FetchRow(partners, [&](sqlet::Record& r) {
    json::object row;
    row["s"] = ++s;
    row["zorid"] = r.Str("imei");
    row["name"] = r.Str("ident");
    list.push_back(std::move(row));
    return true;
  });
  json::object data;
  data["total"] = s;
  data["list"] = std::move(list);
  common::ReplyOk(std::move(data));
}

}  // namespace

apiIrCamera::apiIrCamera() {
  const ruta::Param category = ruta::Required(ruta::TextArg("category", "设备类型"));
  base::InitOrDie(*this, "/api/ui/ircam",
            {ruta::PurposeEntry("红外相机/详情/资源记录获取等"), base::TokenParam(), category, ruta::TextArg("zorid", "设备zorid"),
             ruta::TextArg("export", "是否打包下载数据"), ruta::TextArg("media", "是否获取资源 s=获取 n=不获取"),
             ruta::TextArg("r_type", "红外资源类型 全部 标清图 高清图 小视频"), base::PageParam(), base::LimitParam(), ruta::HelpParam()});
}

void apiIrCamera::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result& args) {
    if (r.method != "GET") throw ruta::HttpReply{405, nullptr, "Method Not Allowed"};
    if (common::Given(args, "export")) DownloadRequest(args, settings.max_pending_downloads);
    if (args.FirstString("media") == "s") ResourceList(args, settings.fserve_addr);
    Selector(args);
  });
}

}  // namespace devices

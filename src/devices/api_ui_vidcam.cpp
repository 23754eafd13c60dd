/*
 * Serves /api/ui/vidcam by method. GET lists cameras a page at a time, or with slabel gives the
 * two status labels. POST registers a camera, and DELETE removes one by id. Each handler works on
 * the vidcamera table through base::DB() and answers through common::ReplyOk. The 405 reply is
 * reached only when no handler for the method has ended the request first.
 */
#include "devices/api_ui_vidcam.h"

#include <boost/json/parse.hpp>

#include "base/endpoint.h"
#include "base/store.h"
#include "common/args.h"
#include "common/device_conditions.h"
#include "common/number_text.h"
#include "common/paging.h"
#include "common/reply.h"
#include "devices/devices.h"
#include "devices/sql_util.h"
#include "kelog/kelog.h"
#include "ruta/error.h"
#include "sqlet/sqlet.h"

namespace devices {

namespace json = boost::json;

namespace {

// Register uses this to refuse a second camera on an address before it inserts.
constexpr std::string_view kSelectByIp = "SELECT id FROM vidcamera WHERE ip=?";
// A repeated address keeps its row (the unique key on ip).
constexpr std::string_view kInsertCamera =
    "INSERT INTO vidcamera (zorid,name,ip,longitude,latitude,status,ident,pwd) VALUES "
    "(?,?,?,?,?,?,?,?) ON DUPLICATE KEY UPDATE ip=?";
constexpr std::string_view kDeleteCamera = "DELETE FROM vidcamera where id=?";

// Filters only on an exact name match. The count and the page query share the same where text and
// arguments; offset and limit are appended after the count has run, so its placeholders still line
// up.
void List(const ruta::Result& args) {
  std::string where;
  sqlet::Args sql_args;
  if (common::Given(args, "name")) {
    where = common::WhereClause({" name=? "});
    sql_args.emplace_back(args.FirstString("name"));
  }
  int64_t total = QueryCount(base::DB(), "SELECT count(*) FROM vidcamera  " + where, sql_args);
  const common::PageWindow page = common::ListPage(args);
  // LIMIT ?,? takes the offset first, then the row count.
  sql_args.emplace_back(page.offset);
  sql_args.emplace_back(page.limit);
  // The columns are named: the password never leaves the table.
  auto rows = base::DB().Query("SELECT id, name, ip, longitude, latitude, ident, status FROM vidcamera " + where +
                             "ORDER BY created DESC LIMIT ?,? ",
                         sql_args);
  json::array list;
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    json::object row;
    // A column that does not read as an integer shows as 0.
    row["id"] = common::ReadInt(r.Str("id")).value_or(0);
    row["name"] = r.Str("name");
    row["ip"] = r.Str("ip");
    row["longitude"] = r.Str("longitude");
    row["latitude"] = r.Str("latitude");
    row["ident"] = r.Str("ident");
    row["status"] = common::ReadInt(r.Str("status")).value_or(0);
    row["status_lable"] = "离线";
    list.push_back(std::move(row));
    return true;
  });
  json::object data;
  data["total"] = total;
  data["list"] = std::move(list);
  common::ReplyOk(std::move(data));
}

void Register(const ruta::Result& args) {
  const std::string ip = args.FirstString("ip");
  // The duplicate test runs only for a request without id; a request carrying an id goes straight
  // to the insert.
  if (!common::Given(args, "id")) {
    int64_t found = 0;
    try {
      auto row = base::DB().QueryRow(kSelectByIp, {ip});
      if (row) found = row->Int("id");
    } catch (const std::exception& e) {
      // Counts as no camera: the unique key on ip still keeps one row per address.
      kelog::Log("vidcam: duplicate test for {{ip}} failed: {{error}}", {"ip", ip, "error", e.what()});
    }
    if (found > 0) throw ruta::HttpReply{403, nullptr, "ip地址不能添加重复"};
  }
  // The camera gets zorid 0 and the offline status. ip is bound twice: once as a value and once
  // for the duplicate-key update.
  base::DB().Exec(kInsertCamera, {0, args.FirstString("name"), ip, args.FirstString("longitude"), args.FirstString("latitude"),
                            ToInt(VidcamStatus::kOffline), args.FirstString("ident"), args.FirstString("pwd"), ip});
  common::ReplyOk(nullptr);
}

void Remove(const ruta::Result& args) {
  // Without a usable integer id nothing is deleted, yet the reply is still a success, just as it
  // is when no row has that id.
  if (common::Given(args, "id") && !args.Integers("id").empty()) {
    base::DB().Exec(kDeleteCamera, {args.FirstInteger("id")});
  }
  common::ReplyOk(nullptr);
}

}  // namespace

apiCamera::apiCamera() {
  // Only ip is required; every other field may be left out.
  const ruta::Param ip = ruta::Required(ruta::TextArg("ip", "ip地址", "POST"));
  base::InitOrDie(*this, "/api/ui/vidcam",
            {ruta::PurposeEntry("摄像头列表等"), base::TokenParam(), ruta::Arg("id", "int", "id"), ruta::Arg("name", "string", "别名"),
             ruta::Arg("longitude", "string", "经度", "POST"), ruta::Arg("latitude", "string", "纬度", "POST"), ip,
             ruta::Arg("ident", "string", "账号", "POST"), ruta::Arg("pwd", "string", "密码", "POST"),
             ruta::Arg("status", "string", "设备状态,多个值逗号隔开"), ruta::Arg("slabel", "int", "设备搜素条件状态标签"),
             base::PageParam(), base::LimitParam(), ruta::HelpParam()});
}

void apiCamera::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result& args) {
    if (r.method == "GET") {
      // slabel only asks for the status choices; its value is never read.
      if (common::Given(args, "slabel")) {
        json::array labels;
        labels.push_back(json::object{{"label", "正常"}, {"val", "1"}});
        labels.push_back(json::object{{"label", "异常"}, {"val", "0"}});
        common::ReplyOk(std::move(labels));
      }
      List(args);
    }
    if (r.method == "POST") Register(args);
    if (r.method == "DELETE") Remove(args);
    throw ruta::HttpReply{405, nullptr, "Method Not Allowed"};
  });
}

}  // namespace devices

/*
 * Serves /api/ui/deployment: GET lists camera deployments, filtered by zorid and by overlap with a
 * time window, counted, paged and ordered; POST changes only the fields the request carries on one
 * deployment. Both read the same column list and turn each row into JSON through DeploymentJson,
 * so a list entry and an edit's answer have the same shape. List and Edit are noreturn and end in
 * ReplyOk or a thrown HttpReply. Edit checks every given field before it opens a transaction, then
 * locks the row, checks start <= end against the stored times, updates it and reads it back.
 */
#include <cmath>
#include <cstdlib>

#include "base/endpoint.h"
#include "base/store.h"
#include "biodiv/api_ui_biodiv.h"
#include "biodiv/api_util.h"
#include "common/args.h"
#include "common/paging.h"
#include "common/reply.h"
#include "ruta/error.h"
#include "sqlet/sqlet.h"

namespace biodiv {

namespace {

namespace json = boost::json;

// Shared by List and by Edit's read-back; a column added here also needs its key in
// DeploymentJson.
constexpr std::string_view kDeploymentColumns =
    "id,zorid,longitude,latitude,start_ts,end_ts,location_name,habitat,setup_by,camera_height,camera_heading,"
    "bait_use,tags,comments";

json::object DeploymentJson(const sqlet::Record& r) {
  // A column missing from the record or holding SQL NULL counts as null, so nullable numbers
  // become JSON null instead of 0.
  auto null = [&](const char* c) { return r.Find(c) == nullptr || r.Find(c)->IsNull(); };
  json::object o;
  o["id"] = r.Int("id");
  o["zorid"] = r.Int("zorid");
  o["longitude"] = NullableDouble(r.Str("longitude"), null("longitude"));
  o["latitude"] = NullableDouble(r.Str("latitude"), null("latitude"));
  o["start"] = LocalText(r.Int("start_ts"));
  o["end"] = LocalText(r.Int("end_ts"));
  o["location_name"] = r.Str("location_name");
  o["habitat"] = r.Str("habitat");
  o["setup_by"] = r.Str("setup_by");
  o["camera_height"] = NullableDouble(r.Str("camera_height"), null("camera_height"));
  o["camera_heading"] = NullableNumber(r.Str("camera_heading"), null("camera_heading"));
  // bait_use has three states: null, false for 0, true for any other number.
  if (null("bait_use")) {
    o["bait_use"] = nullptr;
  } else {
    o["bait_use"] = r.Int("bait_use") != 0;
  }
  o["tags"] = r.Str("tags");
  o["comments"] = r.Str("comments");
  return o;
}

[[noreturn]] void List(const ruta::Result& a) {
  // The 1=1 lets every filter append " AND ..." without checking whether it comes first.
  std::string where = " WHERE 1=1";
  sqlet::Args args;
  if (std::string z = a.FirstString("zorid"); !z.empty()) {
    where += " AND zorid=?";
    args.emplace_back(z);
  }
  // Deployments that overlap [from, to].
  if (auto from = TimeArg(a, "from")) {
    where += " AND end_ts>=?";
    args.emplace_back(*from);
  }
  // Example: a deployment running from 100 to 200 matches from=150, to=300, because 200 >= 150 and
  // 100 <= 300.
  if (auto to = TimeArg(a, "to")) {
    where += " AND start_ts<=?";
    args.emplace_back(*to);
  }
  sqlet::Pool& db = base::DB();
  // Counted with the filter arguments only, before offset and limit are appended for the page
  // query.
  const int64_t total = db.QueryRow("SELECT count(*) AS n FROM bio_deployment" + where, args)->Int("n");
  const common::PageWindow page = common::ListPage(a);
  // Offset before limit, matching the order of LIMIT ?,?.
  args.emplace_back(page.offset);
  args.emplace_back(page.limit);
  json::array list;
  // id breaks ties between equal zorid and start_ts, so pages do not overlap or skip rows.
  sqlet::Rows rows = db.Query("SELECT " + std::string(kDeploymentColumns) + " FROM bio_deployment" + where +
                                  " ORDER BY zorid, start_ts, id LIMIT ?,?",
                              args);
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    list.push_back(DeploymentJson(r));
    return true;
  });
  json::object data;
  data["total"] = total;
  data["list"] = std::move(list);
  common::ReplyOk(std::move(data));
}

// Answers 400 with the field's name followed by the message text.
[[noreturn]] void BadField(const std::string& name) { throw ruta::HttpReply{400, nullptr, name + " 参数错误"}; }

// Edits deployment `id`: only the fields the request carries. Times must keep start <= end.
[[noreturn]] void Edit(const ruta::Result& a) {
  const int64_t id = IdArg(a, "id");
  std::string set;
  sqlet::Args args;
  // Appends "col=?" and its value in the same order, so set and args stay aligned; habitat then
  // camera_height gives "habitat=?,camera_height=?".
  auto put = [&](const char* col, sqlet::Value v) {
    set += (set.empty() ? "" : ",") + std::string(col) + "=?";
    args.push_back(std::move(v));
  };
  for (const char* text : {"location_name", "habitat", "setup_by", "tags", "comments"}) {
    // Given tells a field sent empty from one not sent; an empty text field is stored as an empty
    // string, not NULL.
    if (!common::Given(a, text)) continue;
    std::string v = a.FirstString(text);
    // Limits in bytes: comments 4096, tags 1024, every other text field 255.
    if (v.size() > (std::string(text) == "comments" ? 4096u : std::string(text) == "tags" ? 1024u : 255u)) BadField(text);
    put(text, v);
  }
  if (common::Given(a, "camera_height")) {
    std::string v = a.FirstString("camera_height");
    if (v.empty()) {
      put("camera_height", nullptr);
    } else {
      char* end = nullptr;
      double h = std::strtod(v.c_str(), &end);
      // The whole text must parse: "1.5m" stops at 'm' and is refused; NaN, infinities and values
      // outside 0 to 100 are refused.
      if (end != v.c_str() + v.size() || !std::isfinite(h) || h < 0 || h > 100) BadField("camera_height");
      put("camera_height", h);
    }
  }
  if (common::Given(a, "camera_heading")) {
    std::string v = a.FirstString("camera_heading");
    // Empty is tested first below, so an empty value clears the heading; otherwise it must be a
    // whole number from 0 to 360.
    std::optional<int64_t> h = ParseInt(v);
    if (v.empty()) {
      put("camera_heading", nullptr);
    } else if (!h || *h < 0 || *h > 360) {
      BadField("camera_heading");
    } else {
      put("camera_heading", *h);
    }
  }
  if (common::Given(a, "bait_use")) {
    std::string v = a.FirstString("bait_use");
    // Empty clears; only "1", "true", "0" and "false" are accepted.
    if (v.empty()) put("bait_use", nullptr);
    else if (v == "1" || v == "true") put("bait_use", 1);
    else if (v == "0" || v == "false") put("bait_use", 0);
    else BadField("bait_use");
  }
  // A time that is not given leaves the stored one in place.
  std::optional<int64_t> start = TimeArg(a, "start"), end = TimeArg(a, "end");
  if (start) put("start_ts", *start);
  if (end) put("end_ts", *end);
  sqlet::Pool& db = base::DB();
  std::optional<sqlet::Record> row;
  // The body copies args instead of appending id to it, so args stays as built if the body runs
  // again.
  sqlet::BeginRetry(db, [&](sqlet::Tx& tx) {
    // FOR UPDATE keeps another edit from changing the times between this check and the update.
    auto cur = tx.QueryRow("SELECT start_ts,end_ts FROM bio_deployment WHERE id=? FOR UPDATE", {id});
    if (!cur) throw ruta::HttpReply{404, nullptr, "部署不存在"};
    // A side not given falls back to the stored value: stored 100 to 200 with only start=250 gives
    // 250 > 200, a 400; equal start and end pass.
    if (start.value_or(cur->Int("start_ts")) > end.value_or(cur->Int("end_ts"))) {
      throw ruta::HttpReply{400, nullptr, "start 不能晚于 end"};
    }
    // With no field given no UPDATE runs, but the existence and time checks still apply and the
    // current row is answered.
    if (!set.empty()) {
      sqlet::Args all = args;
      all.emplace_back(id);
      tx.Exec("UPDATE bio_deployment SET " + set + " WHERE id=?", all);
    }
    row = tx.QueryRow("SELECT " + std::string(kDeploymentColumns) + " FROM bio_deployment WHERE id=?", {id});
  });
  // row is set by the body's last statement whenever the transaction finished without throwing.
  common::ReplyOk(DeploymentJson(*row));
}

}  // namespace

apiDeployment::apiDeployment() {
  base::InitOrDie(*this, "/api/ui/deployment",
                  {ruta::PurposeEntry("相机部署"), base::TokenParam(), ruta::TextArg("zorid", "设备zorid", "GET"),
                   ruta::TextArg("from", "开始时间 YYYY-MM-DD HH:MM:SS", "GET"),
                   ruta::TextArg("to", "结束时间 YYYY-MM-DD HH:MM:SS", "GET"), ruta::TextArg("id", "部署id", "POST"),
                   ruta::TextArg("location_name", "位置名称", "POST"), ruta::TextArg("habitat", "生境", "POST"),
                   ruta::TextArg("setup_by", "布设人", "POST"), ruta::TextArg("camera_height", "相机高度(米)", "POST"),
                   ruta::TextArg("camera_heading", "相机朝向(度)", "POST"),
                   ruta::TextArg("bait_use", "是否诱饵 true false", "POST"), ruta::TextArg("tags", "标签", "POST"),
                   ruta::TextArg("comments", "备注", "POST"), ruta::TextArg("start", "开始时间", "POST"),
                   ruta::TextArg("end", "结束时间", "POST"), base::PageParam(), base::LimitParam(), ruta::HelpParam()});
}

void apiDeployment::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result& a) {
    // List and Edit do not return, so only other methods reach the 405.
    if (r.method == "GET") List(a);
    if (r.method == "POST") Edit(a);
    throw ruta::HttpReply{405, nullptr, "Method Not Allowed"};
  });
}

}  // namespace biodiv

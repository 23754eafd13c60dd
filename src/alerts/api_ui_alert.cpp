/*
 * Serves the console's alert list, its open-alert count and acknowledgement over one endpoint.
 * ServeHTTP picks the handler by method and by whether `count` is given. List turns the state,
 * condition, kind and zorid arguments into WHERE conditions with a parallel argument list, then
 * counts and pages the alert table. Acknowledge updates one row and replies with that row re-read.
 * Every handler ends by replying or throwing, so none returns.
 */
#include "alerts/api_ui_alert.h"

#include <sstream>

#include "alerts/alert_model.h"
#include "base/endpoint.h"
#include "base/store.h"
#include "base/tokens.h"
#include "common/args.h"
#include "common/paging.h"
#include "common/reply.h"
#include "ruta/error.h"
#include "sqlet/sqlet.h"
#include "sys/time.h"

namespace alerts {

namespace {

namespace json = boost::json;

// Pieces come from getline on ','. Empty pieces are dropped and whitespace is kept, so
// "open,,cleared," gives {"open","cleared"} and "" gives nothing.
std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, ','))
    if (!part.empty()) out.push_back(part);
  return out;
}

// "col IN (?,?)" over the comma-separated values of argument name, when it has any. Values
// that name nothing stored simply match nothing.
void InFilter(const ruta::Result& a, const char* name, const char* column, std::vector<std::string>& conds,
              sqlet::Args& args) {
  // An absent or empty argument adds no condition, so that filter is skipped rather than matching
  // nothing.
  std::vector<std::string> values = SplitCommas(a.FirstString(name));
  if (values.empty()) return;
  // Placeholders and args are appended in step, e.g. state=open,cleared gives "state IN (?,?)"
  // with args open, cleared.
  std::string in = std::string(column) + " IN (";
  for (size_t i = 0; i < values.size(); ++i) {
    in += i ? ",?" : "?";
    args.emplace_back(values[i]);
  }
  conds.push_back(in + ")");
}

[[noreturn]] void List(const ruta::Result& a) {
  std::vector<std::string> conds;
  sqlet::Args args;
  InFilter(a, "state", "state", conds, args);
  InFilter(a, "condition", "`condition`", conds, args);
  InFilter(a, "kind", "device_kind", conds, args);
  // A zorid containing '%' is matched with LIKE over its text form, so "12%" finds every zorid
  // starting with 12; any other value must match exactly.
  const std::string z = a.FirstString("zorid");
  if (!z.empty()) {
    conds.push_back(z.find('%') != std::string::npos ? "CAST(zorid AS CHAR) LIKE ?" : "zorid=?");
    args.emplace_back(z);
  }
  std::string where;
  // The conditions are joined with AND, so filters narrow each other: state=open&kind=camera needs
  // both to hold.
  for (size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : " WHERE ") + conds[i];

  sqlet::Pool& db = base::DB();
  // The total counts every matching row before paging and uses the filter args alone, since that
  // query has no LIMIT.
  const int64_t total = db.QueryRow("SELECT count(*) AS n FROM alert" + where, args)->Int("n");
  const common::PageWindow page = common::ListPage(a);
  // The offset and limit are appended after the filter values because the placeholders of LIMIT
  // ?,? come last in the query.
  sqlet::Args page_args = args;
  page_args.emplace_back(page.offset);
  page_args.emplace_back(page.limit);
  sqlet::Rows rows = db.Query(
      std::string("SELECT ") + kAlertColumns + " FROM alert" + where + " ORDER BY opened DESC, id DESC LIMIT ?,?",
      page_args);
  json::array list;
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    list.push_back(AlertJson(r));
    return true;
  });
  json::object data;
  data["total"] = total;
  data["list"] = std::move(list);
  common::ReplyOk(std::move(data));
}

[[noreturn]] void OpenCount() {
  json::object data;
  // Only 'open' is counted, so acknowledged and cleared alerts leave the badge.
  data["open"] = base::DB().QueryRow("SELECT count(*) AS n FROM alert WHERE state='open'")->Int("n");
  common::ReplyOk(std::move(data));
}

// Acknowledges alert `id` for the token's user. The first acknowledgement stands; a cleared
// alert keeps its state and records who saw it.
[[noreturn]] void Acknowledge(const ruta::Result& a, const http::Request& r, sys::TimePoint now) {
  if (!common::Given(a, "id") || a.FirstString("id").empty()) throw ruta::HttpReply{400, nullptr, "缺少告警id参数"};
  const std::string id = a.FirstString("id");
  sqlet::Pool& db = base::DB();
  // The `acknowledged_at IS NULL` guard lets a repeated call change nothing. The IF moves only an
  // open alert to acknowledged, so a cleared one stays cleared.
  db.Exec(
      "UPDATE alert SET acknowledged_by=?, acknowledged_at=?, state=IF(state='open','acknowledged',state) "
      "WHERE id=? AND acknowledged_at IS NULL",
      {base::Caller(a, r).uid, sys::FormatDateTime(now), id});
  // The row is read back whether or not the UPDATE matched, so a second acknowledgement replies
  // with the first one's data. An unknown id replies 403.
  std::optional<sqlet::Record> row = db.QueryRow(std::string("SELECT ") + kAlertColumns + " FROM alert WHERE id=?", {id});
  if (!row) throw ruta::HttpReply{403, nullptr, "告警不存在"};
  common::ReplyOk(AlertJson(*row));
}

}  // namespace

apiAlert::apiAlert() {
  base::InitOrDie(*this, "/api/ui/alert",
                     {ruta::PurposeEntry("设备告警"), base::TokenParam(),
                      ruta::TextArg("state", "告警状态 open cleared acknowledged,多个值逗号隔开"),
                      ruta::TextArg("condition",
                           "告警条件 camera_offline battery_low storage_low station_offline sensor_offline,多个值逗号隔开"),
                      ruta::TextArg("kind", "设备种类 camera station sensor,多个值逗号隔开"), ruta::TextArg("zorid", "设备zorid"),
                      ruta::TextArg("count", "只返回未确认的告警数", "GET"), ruta::TextArg("id", "确认的告警id", "POST"),
                      base::PageParam(), base::LimitParam(), ruta::HelpParam()});
}

// OpenCount, List and Acknowledge never return, so a GET with `count` never reaches List. Only
// methods other than GET and POST reach the 405.
void apiAlert::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result& a) {
    if (r.method == "GET") {
      if (common::Given(a, "count")) OpenCount();
      List(a);
    }
    if (r.method == "POST") Acknowledge(a, r, clock_->Now());
    throw ruta::HttpReply{405, nullptr, "Method Not Allowed"};
  });
}

}  // namespace alerts

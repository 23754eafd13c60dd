#include "alerts/api_ui_map.h"

#include "alerts/device_survey.h"
#include "base/endpoint.h"
#include "base/store.h"
#include "common/reply.h"
#include "ruta/error.h"
#include "sqlet/sqlet.h"

namespace alerts {

namespace {

namespace json = boost::json;

// One device of the map: kind, zorid (decimal text), name, longitude and latitude (numbers;
// only for placed devices), updated, health ("ok", or "alert" while a condition holds) and
// conditions (their names).
json::object Item(const DeviceState& d) {
  json::object o;
  o["kind"] = KindName(d.kind);
  o["zorid"] = std::to_string(d.zorid);
  o["name"] = d.name;
  if (d.position) {
    o["longitude"] = d.position->longitude;
    o["latitude"] = d.position->latitude;
  }
  o["updated"] = d.updated;
  o["health"] = d.conditions.empty() ? "ok" : "alert";
  json::array conds;
  for (Condition c : d.conditions) conds.emplace_back(ConditionName(c));
  o["conditions"] = std::move(conds);
  return o;
}

}  // namespace

apiMap::apiMap() {
  base::InitOrDie(*this, "/api/ui/map", {ruta::PurposeEntry("设备地图"), base::TokenParam(), ruta::HelpParam()});
}

void apiMap::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result&) {
    if (r.method != "GET") throw ruta::HttpReply{405, nullptr, "Method Not Allowed"};
    json::array placed, unplaced;
    for (const DeviceState& d : SurveyDevices(base::DB(), clock_->Now()))
      (d.position ? placed : unplaced).push_back(Item(d));
    json::object tiles;
    tiles["url"] = tiles_.url;
    tiles["attribution"] = tiles_.attribution;
    json::object data;
    data["tiles"] = std::move(tiles);
    data["placed"] = std::move(placed);
    data["unplaced"] = std::move(unplaced);
    common::ReplyOk(std::move(data));
  });
}

}  // namespace alerts

/*
 * Builds the service's access table from one fixed list of rows, ordered per route. AccessRules
 * builds that table on its first call and hands every caller the same instance. A request is
 * decided by the first row of its route that matches its method and argument condition. So within
 * a route, conditional rows must stay above the general row.
 */
#include "service/access_rules.h"

namespace service {

namespace {

using accounts::AccessRule;
using base::Role;

constexpr auto kViewer = Role::kViewer;
constexpr auto kRanger = Role::kRanger;
constexpr auto kAdmin = Role::kAdmin;
constexpr std::optional<Role> kOpen = std::nullopt;  // no token: the route has checks of its own

// Per route, the first matching row decides: rows with an argument condition come before the
// route's general row. A "*" row keeps whatever the endpoint itself answers to the other
// methods (e.g. its own 405).
std::vector<AccessRule> Rows() {
  // Row order carries meaning. On /api/ui/menu an app=admin request needs admin, and every other
  // menu request falls to the viewer read row below it. On /api/ui/vidcam a POST with id is an
  // edit and one without id is an add. On /api/ui/dibble/sow a POST with cstate is a cancel,
  // otherwise a request. Moving a general row up would make the rows after it unreachable. kOpen
  // rows (login, resource, health) need no token. Rows that stop after the sample arguments leave
  // the audit flag and target argument to AccessRule's defaults.
  return {
      // route, method, action, least role, writes, argument, value, sample arguments, audited by
      // the gate, target argument (none: the route)
      {"/api/login", "*", "login", kOpen, false, {}, {}, "user=x&pass=y&app=web"},
      {"/api/resource", "*", "read", kOpen, false, {}, {}, ""},
      {"/api/health", "*", "read", kOpen, false, {}, {}, ""},

      {"/api/logout", "POST", "logout", kViewer, true, {}, {}, ""},
      {"/api/ui/password", "POST", "password_change", kViewer, true, {}, {}, "old=a&new=b"},
      {"/api/ui/account", "GET", "read", kAdmin, false, {}, {}, ""},
      {"/api/ui/audit", "GET", "read", kAdmin, false, {}, {}, "action=login"},
      {"/api/ui/account", "POST", "account_update", kAdmin, true, {}, {}, "login=x"},

      {"/api/ui/menu", "*", "admin_menu", kAdmin, false, "app", "admin", "app=admin"},
      {"/api/ui/menu", "*", "read", kViewer, false, {}, {}, "app=web"},

      {"/api/ui/device", "POST", "device_edit", kRanger, true, {}, {}, "category=ircam&zorid=1&name=x", true, "zorid"},
      {"/api/ui/device", "*", "export_request", kRanger, true, "export", {}, "category=ircam&export=1", true, "zorid"},
      {"/api/ui/device", "*", "read", kViewer, false, {}, {}, "category=ircam"},

      {"/api/ui/ircam", "*", "export_request", kRanger, true, "export", {}, "category=ircam&zorid=1&export=1", true, "zorid"},
      {"/api/ui/ircam", "*", "read", kViewer, false, {}, {}, "category=ircam"},

      {"/api/ui/dibble/sow", "POST", "ondemand_cancel", kRanger, true, "cstate", {}, "id=1&cstate=1", true, "id"},
      {"/api/ui/dibble/sow", "POST", "ondemand_request", kRanger, true, {}, {}, "id=1&type=1", true, "id"},
      {"/api/ui/dibble/sow", "*", "read", kViewer, false, {}, {}, ""},

      {"/api/ui/download", "POST", "download_request", kRanger, true, {}, {}, ""},
      {"/api/ui/download", "*", "read", kViewer, false, {}, {}, ""},

      {"/api/ui/sensor", "POST", "sensor_edit", kRanger, true, {}, {}, "type=soil-sensor&zorid=1&name=x", true, "zorid"},
      {"/api/ui/sensor", "*", "export_request", kRanger, true, "export", {}, "type=soil-sensor&export=1", true, "zorid"},
      {"/api/ui/sensor", "*", "read", kViewer, false, {}, {}, "type=soil-sensor"},

      {"/api/ui/vidcam", "POST", "vidcam_edit", kAdmin, true, "id", {}, "id=1&ip=127.0.0.1", true, "id"},
      {"/api/ui/vidcam", "POST", "vidcam_add", kAdmin, true, {}, {}, "ip=127.0.0.1", true, "ip"},
      {"/api/ui/vidcam", "DELETE", "vidcam_delete", kAdmin, true, {}, {}, "id=1", true, "id"},
      {"/api/ui/vidcam", "*", "read", kViewer, false, {}, {}, ""},

      {"/api/ui/settings/basic", "GET", "read", kAdmin, false, {}, {}, ""},
      {"/api/ui/settings/basic", "*", "settings_basic", kAdmin, true, {}, {}, "type=1", true},
      {"/api/ui/settings/openapi", "GET", "read", kAdmin, false, {}, {}, ""},
      {"/api/ui/settings/openapi", "*", "settings_openapi", kAdmin, true, {}, {}, "type=1", true},

      {"/api/ui/alert", "POST", "alert_ack", kRanger, true, {}, {}, "id=1", true, "id"},
      {"/api/ui/alert", "*", "read", kViewer, false, {}, {}, ""},
      {"/api/ui/map", "*", "read", kViewer, false, {}, {}, ""},

      {"/api/ui/species", "*", "read", kViewer, false, {}, {}, "q=yz"},
      {"/api/ui/deployment", "POST", "deployment_edit", kRanger, true, {}, {}, "id=1&comments=x", true, "id"},
      {"/api/ui/deployment", "*", "read", kViewer, false, {}, {}, ""},
      {"/api/ui/observation", "POST", "observation_edit", kRanger, true, {}, {}, "event=1&type=blank", true, "event"},
      {"/api/ui/observation", "*", "read", kViewer, false, {}, {}, ""},
      {"/api/ui/report", "*", "export_request", kRanger, true, "export", {}, "kind=rai&export=1", true},
      {"/api/ui/report", "*", "read", kViewer, false, {}, {}, "kind=rai"},
      {"/api/ui/camtrapdp", "*", "export_request", kRanger, true, {}, {}, "zorid=1", true},
  };
}

}  // namespace

const accounts::AccessTable& AccessRules() {
  // A function-local static is initialised once, even with concurrent first calls, and the
  // returned reference stays valid for the whole process.
  static const accounts::AccessTable table(Rows());
  return table;
}

}  // namespace service

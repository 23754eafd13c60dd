/*
 * Serves the consoles' main menu as JSON: app "admin" gets the admin table, and any other value
 * gets the web table. Both replies are built from constant tables and encoded once, into
 * function-local statics that every request then points to.
 */
#include "service/api_ui_menu.h"

#include "base/endpoint.h"
#include "common/reply.h"

namespace service {

namespace {
struct Item {
  const char* title;
  const char* url;
  const char* icon;  // nullptr: the item has no icon member
};

constexpr Item kAdminMenu[] = {
    {"基础配置", "/basics", nullptr},
    {"第三方配置", "/other", nullptr},
    {"摄像头配置", "/vidcam", nullptr},
};

constexpr Item kWebMenu[] = {
    {"基站", "/device/station", "icon_1.png"},
    {"红外相机", "/device/camera", "icon_2.png"},
    {"环境传感器", "/device/sensor", "icon_3.png"},
    {"摄像头", "/device/cam", "icon_5.png"},
    {"下载列表", "/device/download", "icon_4.png"},
};

// Turns a fixed table into a JSON array with one object per item, in table order; N comes from the
// array type.
template <size_t N>
boost::json::array Menu(const Item (&items)[N]) {
  boost::json::array out;
  for (const Item& it : items) {
    boost::json::object o;  // members in key order: icon, title, url
    if (it.icon) o["icon"] = it.icon;
    o["title"] = it.title;
    o["url"] = it.url;
    out.push_back(std::move(o));
  }
  return out;
}
}  // namespace

apiUIMenu::apiUIMenu() {
  // Unlike the login arguments, app is not marked Required.
  const ruta::Param app = ruta::TextArg("app", "应用标识");
  base::InitOrDie(*this, "/api/ui/menu",
            {ruta::PurposeEntry("获取管理界面主菜单（目录树）"), base::TokenParam(), app, ruta::HelpParam()});
}

void apiUIMenu::ServeHTTP(http::Response& w, http::Request& r) {
  // The reply depends on the app alone: both are encoded once, at the first request.
  static const ruta::EncodedReply kAdmin = ruta::Encode(ruta::StandardCodes(), common::OKReply(Menu(kAdminMenu)));
  static const ruta::EncodedReply kWeb = ruta::Encode(ruta::StandardCodes(), common::OKReply(Menu(kWebMenu)));
  base::ServeEndpointAnswer(*this, w, r, base::EndpointOptions{.check_args = true}, [](ruta::Result& args) -> ruta::Answer {
    const std::string app = args.FirstString("app");
    // A missing or empty app, like any value but admin, selects the web menu.
    return app == "admin" ? &kAdmin : &kWeb;
  });
}

}  // namespace service

/*
 * Checks a posted user name and password against the one configured account and, when both match,
 * returns a new access token with the account's display name and expiry.
 */
#include "service/api_login.h"

#include "base/endpoint.h"
#include "base/tokens.h"
#include "common/reply.h"
#include "sys/crypto.h"

namespace service {

apiLogin::apiLogin() {
  base::InitOrDie(*this, "/api/login",
            {ruta::PurposeEntry("获取访问令牌"), ruta::Required(ruta::TextArg("user", "用户名")),
             ruta::Required(ruta::TextArg("pass", "密码")), ruta::TextArg("app", "应用标识"), ruta::HelpParam()});
}

void apiLogin::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpointAnswer(*this, w, r, base::EndpointOptions{.check_args = true, .check_token = false},
                      [&](ruta::Result& args) -> ruta::Answer {
    // Only POST is served; any other method gets 405 before the credentials are read.
    if (r.method != "POST") throw ruta::HttpReply{405, nullptr, "Method Not Allowed"};
    const Dlogin& login = account;
    std::string user = args.FirstString("user");
    std::string pass = args.FirstString("pass");
    // Both compared in constant time, so a wrong guess tells nothing about how much matched.
    bool user_ok = sys::ConstantTimeEqual(user, login.User);
    // Both results are taken before they are combined, so the password comparison runs even when
    // the user differs.
    bool pass_ok = sys::ConstantTimeEqual(pass, login.Pass);
    // An empty configured user or password refuses every login, even an empty guess that would
    // compare equal.
    if (!(user_ok && pass_ok) || login.User.empty() || login.Pass.empty())
      throw ruta::HttpReply{403, nullptr, "无效的用户名或密码"};
    base::NewToken t = base::genToken(login.User, login.Name, args.FirstString("app"));
    boost::json::object data;
    data["name"] = login.Name;
    data["login"] = user;
    data["token"] = t.token;
    data["expire"] = t.expire * 1000;
    return common::OKReply(std::move(data));
  });
}

}  // namespace service

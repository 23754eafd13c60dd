#include "base/tokens.h"

#include <memory>

#include "holdra/cache.h"
#include "kelog/error.h"
#include "ruta/error.h"
#include "sys/crypto.h"

namespace service {

namespace {
constexpr int64_t kTokenTtlSec = 7200;
constexpr int64_t kExpirySec = 2592000;  // announced lifetime: 30 days

std::unique_ptr<holdra::Cache> g_cache;  // set once before serving
sys::Clock* g_clock = &sys::RealClock();
}  // namespace

void InitTokens(sys::Clock* clock, bool housekeeping) {
  g_clock = clock;
  g_cache = std::make_unique<holdra::Cache>(holdra::Option{}, clock, housekeeping);
}

bool AcceptedApp(const std::string& app) { return app == "admin" || app == "web" || app == "*"; }

NewToken genToken(const std::string& uid, const std::string& usr, const std::string& app) {
  if (!AcceptedApp(app)) throw kelog::Error("unknown app '" + app + "'");
  NewToken t;
  t.expire = g_clock->NowSec() + kExpirySec;
  t.token = sys::NewToken();
  g_cache->Set(t.token, tokInfo{uid, usr, t.expire}, std::chrono::seconds(kTokenTtlSec));
  return t;
}

void chkToken(const std::string& token) {
  auto v = g_cache ? g_cache->Get(token) : std::nullopt;
  const tokInfo* info = v ? std::any_cast<tokInfo>(&*v) : nullptr;
  if (!info || info->uid.empty()) throw ruta::HttpReply{401, "0", "session not found"};
  if (g_clock->NowSec() < info->exp) return;
  throw ruta::HttpReply{401, boost::json::string(std::to_string(info->exp)), "token expired"};
}

std::string TokenUser(const std::string& token) {
  auto v = g_cache ? g_cache->Get(token) : std::nullopt;
  const tokInfo* info = v ? std::any_cast<tokInfo>(&*v) : nullptr;
  if (!info || g_clock->NowSec() >= info->exp) return "";
  return info->uid;
}

void ExpireTokensNow() {
  if (g_cache) g_cache->ExpirePass();
}

}  // namespace service

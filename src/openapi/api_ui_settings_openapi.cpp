/*
 * Serves the partner-URL settings endpoint. A GET returns the saved URLs. A POST starts one thread
 * per key in kKeys, and each thread probes its address and writes its results into a shared map
 * under a mutex. The URLs are written only when no probe fails; otherwise the whole map goes back
 * with a 503.
 */
#include "openapi/api_ui_settings_openapi.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/endpoint.h"
#include "openapi/check_url.h"
#include "openapi/settings_files.h"
#include "ruta/json.h"

namespace openapi {

namespace {

// Each key yields "<key>", "<key>_val" and "<key>_err" in results, plus "<key>_refused" when the
// outbound rule refused the address.
constexpr std::array<const char*, 5> kKeys = {"station_hb", "ircam_hb", "ircam_data", "iot_hb", "iot_data"};

}  // namespace

apiTsetting::apiTsetting() {
  base::InitOrDie(*this, "/api/ui/settings/openapi",
            {ruta::PurposeEntry("第三方配置地址"), base::TokenParam(), ruta::Arg("type", "int", "请求类型:1=保存数据"),
             ruta::Arg("station_hb", "string", "基站心跳地址"), ruta::Arg("ircam_hb", "string", "红外心跳地址"),
             ruta::Arg("ircam_data", "string", "红外资源地址"), ruta::Arg("iot_hb", "string", "传感器心跳"),
             ruta::Arg("iot_data", "string", "传感器资源地址"), ruta::HelpParam()});
}

void apiTsetting::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result& args) {
    const std::string& path = file;
    if (r.method == "GET") {
      cfgOpenapi c = ReadOpenapiCfg(path).value_or(cfgOpenapi{});
      throw ruta::HttpReply{200, OpenapiCfgJson(c), "ok"};
    }
    if (r.method != "POST") throw ruta::HttpReply{405, nullptr, "Method Not Allowed"};

    // Five probes side by side; each writes its three results under mu.
    std::mutex mu;
    std::map<std::string, boost::json::value> results;  // guarded by mu
    std::atomic<bool> ok{true};                           // only ever cleared
    std::vector<std::thread> probes;
    probes.reserve(kKeys.size());
    // Joins whatever was started, also when starting a later probe throws.
    struct Joiner {
      std::vector<std::thread>& threads;
      ~Joiner() {
        for (std::thread& t : threads)
          if (t.joinable()) t.join();
      }
    } joiner{probes};
    for (const char* key : kKeys) {
      std::string value = args.FirstString(key);
      // key and value are copied into the thread because both belong to this loop iteration.
      // Everything else is captured by reference and outlives the joins.
      probes.emplace_back([&, key, value] {
        std::string val, refused;
        // err stays 1 for an empty value, so an empty key passes and is saved as "": for example
        // station_hb="" gives station_hb_val "" and station_hb_err 1.
        int err = 1;
        if (!value.empty()) {
          UrlCheck c = checkUrl(TrimSpace(value), probe_timeout, outbound);
          val = c.url;
          if (!c.ok) {
            err = 0;
            // Several threads may clear the flag at once; a single failed probe fails the whole
            // save.
            ok.store(false);
          }
          refused = c.refused;
        }
        std::lock_guard<std::mutex> l(mu);
        if (!refused.empty()) results[std::string(key) + "_refused"] = refused;
        results[key] = value;
        results[std::string(key) + "_val"] = val;
        results[std::string(key) + "_err"] = err;
      });
    }
    // results is read only after every thread is joined. The joins in Joiner then find nothing
    // left to join.
    for (std::thread& t : probes) t.join();

    // The failure reply carries every key's entries, the passing ones included.
    if (!ok.load()) throw ruta::HttpReply{503, ruta::SortedObject(std::move(results)), "error"};
    auto val = [&](const char* key) { return std::string(results.at(std::string(key) + "_val").as_string()); };
    WriteOpenapiCfg(path, cfgOpenapi{val("station_hb"), val("ircam_hb"), val("ircam_data"), val("iot_hb"),
                                     val("iot_data")});
    throw ruta::HttpReply{200, nullptr, "ok"};
  });
}

}  // namespace openapi

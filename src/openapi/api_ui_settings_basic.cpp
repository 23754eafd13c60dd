/*
 * Serves the basic settings endpoint. A GET returns the saved monitor settings; a POST trims the
 * address, probes it when it is not empty, writes the file, and then runs the monitor tool. Every
 * reply, including success, is thrown as a ruta::HttpReply from inside the ServeEndpoint callback.
 */
#include "openapi/api_ui_settings_basic.h"

#include <map>

#include "base/endpoint.h"
#include "kelog/kelog.h"
#include "openapi/check_url.h"
#include "openapi/monitor_tool.h"
#include "openapi/settings_files.h"
#include "ruta/json.h"

namespace openapi {

apiBsetting::apiBsetting() {
  base::InitOrDie(*this, "/api/ui/settings/basic",
            {ruta::PurposeEntry("基础配置地址"), base::TokenParam(), ruta::Arg("type", "int", "请求类型:1=保存数据"),
             ruta::Arg("status", "int", "开关0=关;1开"), ruta::Arg("name", "string", "名字"), ruta::Arg("addr", "string", "文件存储地址"),
             ruta::HelpParam()});
}

void apiBsetting::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result& args) {
    const std::string& path = file;
    if (r.method == "GET") {
      // When ReadMonitorCfg gives nullopt, a default basicCfg is returned, so a GET answers 200
      // even before the first save.
      basicCfg c = ReadMonitorCfg(path).value_or(basicCfg{});
      throw ruta::HttpReply{200, MonitorCfgJson(c), "ok"};
    }
    if (r.method != "POST") throw ruta::HttpReply{405, nullptr, "Method Not Allowed"};

    // Only the address is trimmed; the name is kept as given. The fields follow basicCfg's
    // aggregate order: name, addr, status.
    basicCfg c{args.FirstString("name"), TrimSpace(args.FirstString("addr")), args.FirstInteger("status")};
    // An empty address skips the probe, so the settings can be saved with no address at all.
    if (!c.addr.empty()) {
      UrlCheck probe = checkUrl(c.addr, probe_timeout, outbound);
      if (!probe.ok) {
        std::map<std::string, boost::json::value> data;
        data["name"] = c.name;
        data["addr"] = probe.url;
        data["addr_err"] = 0;
        if (!probe.refused.empty()) data["addr_refused"] = probe.refused;
        throw ruta::HttpReply{503, ruta::SortedObject(std::move(data)), "error"};
      }
    }
    WriteMonitorCfg(path, c);  // the address as given, without a scheme put in front

    // The tool runs only after the write, so "start" reads the new settings.
    ProgramRun run = RunProgram(tool.empty() ? MonitorToolPath() : tool, {"start"}, tool_limits);
    if (run.error.empty()) {
      kelog::Log("配置监控地址执行命令返回:[{{out2}}]", {"out2", run.output});
    } else {
      kelog::Log("配置监控地址执行命令返回:[{{out2}}]", {"out2", run.output, "error", run.error});
    }
    // A killed tool still gives 200, because the settings are already saved.
    if (run.killed != RunKill::kNone) {
      boost::json::object data;
      data["tool"] = "killed: " + KillText(run, tool_limits);
      throw ruta::HttpReply{200, std::move(data), "ok"};
    }
    throw ruta::HttpReply{200, nullptr, "ok"};
  });
}

}  // namespace openapi

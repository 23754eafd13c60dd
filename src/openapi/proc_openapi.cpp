#include "openapi/proc_openapi.h"

#include <optional>

#include "common/worker.h"
#include "http/client.h"
#include "http/outbound.h"
#include "kelog/kelog.h"
#include "openapi/hb_collector.h"
#include "openapi/openapi_sender.h"
#include "openapi/progress.h"
#include "openapi/settings_files.h"

namespace openapi {

void startProcOpenapi(const OpenapiSettings& settings) {
  std::optional<cfgOpenapi> read;
  try {
    read = ReadOpenapiCfg(settings.openapi_cfg);
  } catch (const kelog::Error& e) {
    throw kelog::Error("open-API file " + settings.openapi_cfg + ": " + e.what());
  }
  const cfgOpenapi urls = read.value_or(cfgOpenapi{});
  const std::string& progress = settings.progress_file;
  // A mark that cannot be read leaves the collector off (logged by MakeCollector); the
  // sender and the clean-up run regardless.
  // Start-up names every partner address the outbound rule refuses: its messages stay
  // pending (never given up for it) until the configuration or the address changes.
  for (const std::string* url : {&urls.StationHb, &urls.IrcamHb, &urls.IrcamData, &urls.IotHb, &urls.IotData}) {
    for (const std::string& why : http::RefusedTargets(*url, settings.outbound)) {
      kelog::Log("openapi: partner address {{url}} refused by the outbound rule, its messages stay pending: {{why}}",
                 {"url", http::RedactUrl(*url), "why", why});
    }
  }
  if (auto collector = MakeCollector(urls, progress, sys::RealClock(), sys::RealSleeper(), settings.outbound)) {
    common::StartWorker(common::group::kCollector, std::move(collector));
  }
  common::StartWorker(common::group::kSender, MakeSender(urls, sys::RealClock(), sys::RealSleeper(), settings.outbound));
  common::StartWorker(common::group::kSender, MakeCleanup(sys::RealClock(), sys::RealSleeper()));
}

}  // namespace openapi

// The address probes of a URL settings save. Five addresses that take the connection but
// never answer (the slowest kind of unreachable): the POST should answer after about one probe
// time-out (1 s), not five. Measured side by side with one lone probe of such an address and
// with five addresses that refuse at once.
//
//   ninja -C build-openapi openapi_probe_bench && TZ=Asia/Shanghai build-openapi/bench/openapi_probe_bench
#include <benchmark/benchmark.h>

#include <memory>

#include <boost/json/parse.hpp>

#include "base/tokens.h"
#include "openapi/api_ui_settings_openapi.h"
#include "openapi/check_url.h"
#include "openapi/testing/silent_listener.h"
#include "sys/crypto.h"

namespace {

const char* kKeys[] = {"station_hb", "ircam_hb", "ircam_data", "iot_hb", "iot_data"};

void Post(openapi::apiTsetting& api, const std::string& token, const std::string& form) {
  http::Request r;
  r.method = "POST";
  if (!r.SetTarget("/api/ui/settings/openapi?t=" + token)) throw std::runtime_error("bad target");
  r.header.Add("Content-Type", "application/x-www-form-urlencoded");
  r.body = form;
  http::Response w;
  api.ServeHTTP(w, r);
  if (boost::json::parse(w.Body()).at("code").as_int64() != 503) throw std::runtime_error("not 503: " + w.Body());
}

void BM_PostFiveSilentAddresses(benchmark::State& state) {
  base::InitTokens(&sys::RealClock(), false);
  std::string token = base::genToken("ranger", "bench", "admin").token;
  openapi::apiTsetting api;
  api.outbound.allow_private = true;  // the listeners are on loopback
  api.file = "/nonexistent/openapi.yaml";  // never written: every probe fails
  std::vector<std::unique_ptr<openapi_testing::SilentListener>> silent;
  std::string form;
  for (const char* key : kKeys) {
    silent.push_back(std::make_unique<openapi_testing::SilentListener>());
    form += std::string(form.empty() ? "" : "&") + key + "=" + silent.back()->Address() + "/hb";
  }
  for (auto _ : state) Post(api, token, form);
}
BENCHMARK(BM_PostFiveSilentAddresses)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

void BM_PostFiveRefusingAddresses(benchmark::State& state) {
  base::InitTokens(&sys::RealClock(), false);
  std::string token = base::genToken("ranger", "bench", "admin").token;
  openapi::apiTsetting api;
  api.outbound.allow_private = true;  // the listeners are on loopback
  api.file = "/nonexistent/openapi.yaml";
  std::string form;
  for (const char* key : kKeys)
    form += std::string(form.empty() ? "" : "&") + key + "=127.0.0.1:" + std::to_string(openapi_testing::ClosedPort());
  for (auto _ : state) Post(api, token, form);
}
BENCHMARK(BM_PostFiveRefusingAddresses)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

void BM_OneSilentProbe(benchmark::State& state) {
  openapi_testing::SilentListener silent;
  for (auto _ : state) {
    if (openapi::checkUrl(silent.Address(), openapi::kProbeTimeout, http::OutboundRule{true}).ok) throw std::runtime_error("probe succeeded");
  }
}
BENCHMARK(BM_OneSilentProbe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();

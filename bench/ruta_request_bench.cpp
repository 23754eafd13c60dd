// One typical API request through the framework: parsing 8 query arguments against a
// device-list table (with the page and limit checks) and writing a 10-row reply.
//
//   ninja -C build-ruta ruta_request_bench && build-ruta/bench/ruta_request_bench
#include <benchmark/benchmark.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "http/message.h"
#include "ruta/error.h"
#include "ruta/json.h"
#include "ruta/parser.h"

namespace {

ruta::Param P(std::string name, std::string type, ruta::DefaultValue def = {}, bool required = false,
              std::string methods = "", ruta::Validator check = nullptr) {
  ruta::Param p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  p.Default = std::move(def);
  p.Required = required;
  p.Methods = std::move(methods);
  p.Check = std::move(check);
  return p;
}

const ruta::Parser& DeviceParser() {
  static const ruta::Parser parser = [] {
    ruta::Parser p;
    auto err = p.Init("/api/ui/device",
                      {ruta::PurposeEntry("设备列表等"), P("t", "string", {}, true), P("category", "string", {}, true),
                       P("zorid", "string"), P("status", "string"), P("name", "string", {}, false, "POST"),
                       P("longitude", "string", {}, false, "POST"), P("latitude", "string", {}, false, "POST"),
                       P("type", "string"), P("export", "string"), P("slabel", "int", 0),
                       P("page", "int", 1, false, "", ruta::PageCheck()),
                       P("limit", "int", 10, false, "", ruta::LimitCheck()), ruta::HelpParam()});
    if (err) throw std::runtime_error(*err);
    return p;
  }();
  return parser;
}

http::Request DeviceRequest() {
  http::Request r;
  r.method = "GET";
  if (!r.SetTarget("/api/ui/device?t=8f14e45fceea167a5a36dedd4bea2543&category=ircam&zorid=&status=1&status=2"
                   "&type=IR-A1&slabel=0x1&page=3&limit=10"))
    throw std::runtime_error("bad target");
  r.header.Add("Cookie", "lang=zh-CN; theme=dark");
  return r;
}

// A page of the device list: rows of 8 members, records in declared member order.
boost::json::value DeviceRows(const ruta::Result& res) {
  boost::json::array list;
  const int64_t page = res.FirstInteger("page"), limit = res.FirstInteger("limit");
  for (int64_t i = 0; i < limit; ++i) {
    const int64_t id = (page - 1) * limit + i;
    boost::json::object row;
    row.reserve(8);
    row.emplace("zorid", std::to_string(7205759403792793600 + id));
    row.emplace("name", "红外相机-" + std::to_string(id));
    row.emplace("category", res.FirstString("category"));
    row.emplace("status", id % 3);
    row.emplace("status_lable", id % 3 == 0 ? "在线" : "离线");
    row.emplace("longitude", 102.7183 + static_cast<double>(id) * 0.001);
    row.emplace("latitude", 25.0406 - static_cast<double>(id) * 0.001);
    row.emplace("last_seen", "2024-05-01 08:30:00");
    list.emplace_back(std::move(row));
  }
  boost::json::object data;
  data.emplace("total", 1234);
  data.emplace("list", std::move(list));
  return data;
}

void BM_ParseArguments(benchmark::State& state) {
  const auto& p = DeviceParser();
  http::Request r = DeviceRequest();
  for (auto _ : state) {
    ruta::Result res = p.Parse(r);
    if (!res.Errors.empty()) state.SkipWithError("unexpected argument errors");
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_ParseArguments);

void BM_WriteReply(benchmark::State& state) {
  const auto& p = DeviceParser();
  const ruta::Result res = p.Parse(DeviceRequest());
  const ruta::HttpReply reply{200, DeviceRows(res), ""};
  const boost::json::object envelope = reply.ToJson();
  for (auto _ : state) {
    std::string body = ruta::WriteJson(envelope, ruta::kReplyJson);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_WriteReply);

// The endpoint's own share: building the rows (in the service they come from SQL).
void BM_BuildRows(benchmark::State& state) {
  const ruta::Result res = DeviceParser().Parse(DeviceRequest());
  for (auto _ : state) {
    boost::json::value rows = DeviceRows(res);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_BuildRows);

// The whole request: parse, build the rows, reply routine with the encoded envelope.
void BM_Request(benchmark::State& state) {
  const auto& p = DeviceParser();
  http::Request r = DeviceRequest();
  const ruta::CodeTable codes = ruta::StandardCodes();
  size_t bytes = 0;
  for (auto _ : state) {
    http::Response w;
    ruta::Reply(w, codes, [&] {
      ruta::Result res = p.Parse(r);
      throw ruta::HttpReply{200, DeviceRows(res), ""};
    });
    bytes = w.Body().size();
    benchmark::DoNotOptimize(w);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Request);

// The same request with the reply returned instead of thrown: the ratio to BM_Request is the
// cost of unwinding.
void BM_RequestReturned(benchmark::State& state) {
  const auto& p = DeviceParser();
  http::Request r = DeviceRequest();
  const ruta::CodeTable codes = ruta::StandardCodes();
  for (auto _ : state) {
    http::Response w;
    ruta::ReplyAnswer(w, codes, [&]() -> ruta::Answer {
      ruta::Result res = p.Parse(r);
      return ruta::HttpReply{200, DeviceRows(res), ""};
    });
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_RequestReturned);

// A reply that does not depend on the request (a menu of five items), built and thrown per
// request, then encoded once and returned.
boost::json::value MenuItems() {
  boost::json::array out;
  for (int i = 0; i < 5; ++i) {
    boost::json::object o;
    o["icon"] = "icon_" + std::to_string(i) + ".png";
    o["title"] = "菜单项";
    o["url"] = "/device/item" + std::to_string(i);
    out.push_back(std::move(o));
  }
  return out;
}

void BM_FixedReplyThrown(benchmark::State& state) {
  const ruta::CodeTable codes = ruta::StandardCodes();
  for (auto _ : state) {
    http::Response w;
    ruta::Reply(w, codes, [] { throw ruta::HttpReply{200, MenuItems(), "OK"}; });
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_FixedReplyThrown);

void BM_FixedReplyEncodedAhead(benchmark::State& state) {
  const ruta::CodeTable codes = ruta::StandardCodes();
  static const ruta::EncodedReply kReady = ruta::Encode(codes, ruta::HttpReply{200, MenuItems(), "OK"});
  for (auto _ : state) {
    http::Response w;
    ruta::ReplyAnswer(w, codes, []() -> ruta::Answer { return &kReady; });
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_FixedReplyEncodedAhead);

}  // namespace

BENCHMARK_MAIN();

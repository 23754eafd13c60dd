// A request body with its media type, without the request around it: the first line of the
// input is the Content-Type, the rest the body of a POST. The arguments are gathered as the
// endpoints gather them, so the JSON, url-encoded and multipart parsers get the bytes directly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/form.h"
#include "http/message.h"
#include "ruta/args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  http::Request r;
  r.method = "POST";
  if (!r.SetTarget("/api/x?a=1")) return 0;
  r.header.Add("Content-Type", std::string(input.substr(0, nl)));
  if (nl != std::string_view::npos) r.body = std::string(input.substr(nl + 1));
  (void)http::ParseMediaType(r.header.Get("Content-Type"));
  http::Values args;
  (void)ruta::GatherArgs(r, &args);
  return 0;
}

// A raw HTTP/1.x request as a client sends it: parsed by the server's parser with the server's
// default limits, turned into an http::Request as the connection does, then every argument
// source gathered as the endpoints gather them (cookies, JSON / url-encoded / multipart body,
// query string).
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/message.h"
#include "http/server.h"
#include "ruta/args.h"

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const http::ServerOptions defaults;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(defaults.header_limit));
  parser.body_limit(defaults.body_limit);
  parser.eager(true);
  boost::beast::error_code ec;
  boost::asio::const_buffer in(data, size);
  while (in.size() > 0 && !parser.is_done()) {
    const size_t used = parser.put(in, ec);
    if (ec || used == 0) break;
    in += used;
  }
  if (!ec && !parser.is_done() && parser.got_some()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;

  auto msg = parser.release();
  http::Request r;
  r.method = std::string(msg.method_string());
  if (!r.SetTarget(std::string(msg.target()))) return 0;
  for (const auto& f : msg) r.header.Add(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(msg.body());
  r.remote_addr = "127.0.0.1:1";

  (void)r.Query();
  (void)r.Cookies();
  http::Values args;
  (void)ruta::GatherArgs(r, &args);
  return 0;
}

// /api/resource and every path below it: resource files from the file server's cache and
// export archives from the media directory, streamed from disk. Needs a valid access token,
// as the `t` argument or the `t` cookie; device export archives (".zip" names holding
// "红外相机数据", asked by path) are handed out once.
#pragma once

#include <string>

#include "http/message.h"
#include "devices/settings.h"
#include "ruta/parser.h"
#include "sys/clock.h"

namespace devices {

struct apiR : ruta::Parser {
  apiR();
  void ServeHTTP(http::Response& w, http::Request& r);

  // Time of the sweep of handed-out archives. Borrowed; set before serving (tests).
  sys::Clock* clock = &sys::RealClock();
  // Set before serving: cors, media_path and cache_path are used.
  DevicesSettings settings;
};

// The media type of a file by its extension (lower case, with the dot): image/jpeg for .jpg,
// video/mp4 for .mp4 ...; application/octet-stream for unknown ones.
std::string ContentTypeOf(const std::string& ext);

// A file name made safe for a Content-Disposition header: control characters dropped, double
// quotes and backslashes replaced by "_".
std::string DispositionName(const std::string& name);

}  // namespace devices

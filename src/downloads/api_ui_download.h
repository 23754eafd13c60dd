// /api/ui/download: the user console's download page, every download request of download_log
// newest first, with its kind, its packing state in words, the archive's size once packed, and
// the link under which /api/resource serves the archive.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>

#include "downloads/settings.h"
#include "http/message.h"
#include "ruta/parser.h"
#include "sys/clock.h"

namespace sqlet {
class Record;
}

namespace downloads {

struct apiDownload : ruta::Parser {
  apiDownload();
  void ServeHTTP(http::Response& w, http::Request& r);

  // Time of the signed links. Borrowed; set before serving (tests).
  sys::Clock* clock = &sys::RealClock();
  // Set before serving: addr and media_path are used.
  DownloadsSettings settings;
};

// "红外相机" (1), "环境传感器" (2), "未知" (any other type).
std::string DownloadTypeLabel(int64_t type);
// "未进行" (0 and any code not listed), "打包中" (1), "打包完成" (2), "已过期" (3), "打包失败" (4).
std::string DownloadStatusLabel(int64_t status);
// "打包完成(%2fG)" of the size in GiB: 5 MiB reads 打包完成(0.004883G).
std::string PackedSizeLabel(int64_t bytes);

// The list item of one download_log row (read by FetchRow): created (the row's text), status,
// status_label (with the size when the row is packed and its archive is a regular file in
// media_root), stype, url (the signed link of the archive valid from now_unix, see
// ResourceLink; "http://<addr>/api/resource/" while the row has no file); members in byte order.
boost::json::object DownloadItem(const sqlet::Record& row, const std::string& addr, const std::string& media_root,
                                 int64_t now_unix);

}  // namespace downloads

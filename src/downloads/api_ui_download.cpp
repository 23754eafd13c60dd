/*
 * Serves the download list of /api/ui/download and builds its items. GET counts download_log,
 * reads one page newest first, turns each row into an item through DownloadItem, and ends by
 * throwing the reply. POST returns nothing, and other methods get a fixed envelope. An item's
 * label comes from DownloadStatusLabel; PackedSizeLabel replaces it when a packed row's archive
 * exists as a regular file. The item's url comes from base::ResourceLink.
 */
#include "downloads/api_ui_download.h"

#include <sys/stat.h>

#include "base/endpoint.h"
#include "base/links.h"
#include "base/store.h"
#include "common/paging.h"
#include "downloads/downloads.h"
#include "downloads/proc_download.h"
#include "kelog/kelog.h"
#include "ruta/error.h"
#include "ruta/json.h"
#include "sqlet/sqlet.h"
#include "sys/file.h"

namespace downloads {

namespace {

namespace json = boost::json;

// This counts every row of download_log, so total does not depend on the page asked for.
constexpr std::string_view kCountRequests = "SELECT count(*) as total FROM download_log ";
// The LIMIT takes offset and count. Page 2 with limit 7 gives offset 7, which reads the 8th to the
// 14th newest rows.
constexpr std::string_view kSelectPage = "SELECT * FROM download_log ORDER BY created DESC LIMIT ?,?";

// Size of the archive name in media_root when it is a regular file; -1 otherwise. Only the
// name's last element is used, so nothing outside media_root is looked at.
int64_t ArchiveSize(const std::string& filename, const std::string& media_root) {
  std::string name = sys::BaseName(filename);
  // An empty name would make the path the media directory itself, and "." or ".." would name that
  // directory or its parent, so each of these is refused.
  if (filename.empty() || name.empty() || name == "." || name == ".." || name == "/") return -1;
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file inside media_root counts as an
  // archive.
  if (::stat(sys::JoinPath(media_root, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Ends by throwing the HttpReply that carries the page, so it never returns to its caller.
[[noreturn]] void List(const ruta::Result& args, const DownloadsSettings& settings, int64_t now_unix) {
  sqlet::Pool& db = base::DB();
  auto count = db.QueryRow(kCountRequests);
  // When no count row comes back, total is 0.
  int64_t total = count ? count->Int("total") : 0;
  const common::PageWindow page = common::ListPage(args);
  json::array list;
  sqlet::Rows rows = db.Query(kSelectPage, {page.offset, page.limit});
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    list.push_back(DownloadItem(r, settings.addr, settings.media_path, now_unix));
    return true;
  });
  json::object data;
  data["total"] = total;
  data["list"] = std::move(list);
  throw ruta::HttpReply{200, std::move(data), "ok"};
}

}  // namespace

std::string DownloadTypeLabel(int64_t type) {
  switch (type) {
    case ToInt(DownloadType::kCamera):
      return "红外相机";
    case ToInt(DownloadType::kSensor):
      return "环境传感器";
    case ToInt(DownloadType::kCamtrapDp):
      return "Camtrap DP 数据包";
    default:
      return "未知";
  }
}

std::string DownloadStatusLabel(int64_t status) {
  switch (status) {
    case ToInt(DownloadState::kPacking):
      return "打包中";
    case ToInt(DownloadState::kPacked):
      return "打包完成";
    case ToInt(DownloadState::kExpired):
      return "已过期";
    case ToInt(DownloadState::kFailed):
      return "打包失败";
    default:
      return "未进行";
  }
}

std::string PackedSizeLabel(int64_t bytes) {
  // %2f means width 2 with the default six decimals. 5 MiB is 5242880 / 1073741824 = 0.0048828...,
  // which prints as 0.004883.
  return kelog::Sprintf("%s(%2fG)", {"打包完成", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0)});
}

json::object DownloadItem(const sqlet::Record& row, const std::string& addr, const std::string& media_root,
                          int64_t now_unix) {
  int64_t status = row.Int("status");
  std::string filename = row.Str("filename");
  std::string label = DownloadStatusLabel(status);
  if (status == ToInt(DownloadState::kPacked)) {
    int64_t size = ArchiveSize(filename, media_root);
    // A packed row whose archive is missing keeps the plain packed label.
    if (size >= 0) label = PackedSizeLabel(size);
  }
  json::object item;  // members in byte order of their keys
  item["created"] = row.Str("created");
  item["status"] = status;
  item["status_label"] = label;
  item["stype"] = DownloadTypeLabel(row.Int("type"));
  // A packed archive gets a signed link; a row without a file keeps the bare prefix.
  item["url"] = filename.empty() ? "http://" + addr + "/api/resource/" : base::ResourceLink(addr, filename, now_unix);
  return item;
}

apiDownload::apiDownload() {
  const ruta::Param id = ruta::TextArg("id", "id");
  base::InitOrDie(*this, "/api/ui/download",
            {ruta::PurposeEntry("文件下载"), base::TokenParam(), id, base::PageParam(), base::LimitParam(), ruta::HelpParam()});
}

void apiDownload::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result& args) {
    // The link signer takes seconds. List throws, so a GET never reaches the lines below.
    if (r.method == "GET") List(args, settings, clock->NowMs() / 1000);
    // POST returns without a reply, and the caller sees code 0, null data and an empty message.
    if (r.method == "POST") return;  // the empty envelope
    // Every other method ends here with the fixed envelope.
    throw ruta::HttpReply{0, "data", "ok"};
  });
}

}  // namespace downloads

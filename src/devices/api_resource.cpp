/*
 * Serves files by name, either from the path below /api/resource or from the `id` argument. Access
 * needs a valid signed link (path form only) or a token. The name is resolved through
 * base::getTarget against the media and cache directories and the file is streamed with SendFile.
 * Export archives are first claimed through ClaimOnce, so only one request gets each. Any failure
 * is logged, and the 500 reply carries only the error id.
 */
#include "devices/api_resource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "base/endpoint.h"
#include "base/links.h"
#include "base/media.h"
#include "base/tokens.h"
#include "common/args.h"
#include "devices/device_export.h"
#include "devices/served_once.h"
#include "http/client.h"
#include "kelog/kelog.h"
#include "ruta/cors.h"
#include "ruta/error.h"
#include "sys/file.h"

namespace devices {

namespace {

// Whether path is a regular file this process can open for reading.
bool Readable(const std::string& path) {
  if (path.empty()) return false;
  // The file is opened and then checked with fstat on that same descriptor, so the regular-file
  // test applies to the file that could actually be read. A directory or device node gives false
  // even when open succeeds.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return ok;
}

void NotFound(http::Response& w) { http::Error(w, "Not Found", 404); }

void Attachment(http::Response& w, const std::string& name) {
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + DispositionName(name) + "\"");
}

// Answers the request when its token is not valid; true when it may go on.
bool Authorized(http::Response& w, const http::Request& r, const ruta::Result& args) {
  try {
    base::chkToken(base::RequestToken(args, r).token);
    return true;
  } catch (const ruta::HttpReply& refused) {
    // The caught reply is rethrown inside ruta::Reply, so the standard code table writes the
    // refusal exactly as it would for any other endpoint.
    ruta::Reply(w, ruta::StandardCodes(), [&] { throw refused; });
    return false;
  }
}

}  // namespace

std::string ContentTypeOf(const std::string& ext) {
  static const std::map<std::string, std::string> kTypes = {
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".bmp", "image/bmp"},
      {".webp", "image/webp"},
      {".mp4", "video/mp4"},
      {".avi", "video/x-msvideo"},
      {".mov", "video/quicktime"},
      {".mkv", "video/x-matroska"},
      {".3gp", "video/3gpp"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".aac", "audio/aac"},
      {".amr", "audio/amr"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".kml", "application/vnd.google-earth.kml+xml"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  };
  auto it = kTypes.find(ext);
  // The lookup is an exact, case-sensitive match: ".JPG" or "jpg" falls back to
  // application/octet-stream.
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::string DispositionName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above are kept, so UTF-8 names such as the Chinese archive names pass
    // through unchanged. For example, a"b\c followed by a newline becomes a_b_c.
    if (u < 0x20 || u == 0x7f) continue;
    out += c == '"' || c == '\\' ? '_' : c;
  }
  return out;
}

apiR::apiR() {
  const ruta::Param id = ruta::TextArg("id", "资源id");
  base::InitOrDie(*this, "/api/resource", {ruta::PurposeEntry("访问资源"), base::TokenParam(), id});
}

void apiR::ServeHTTP(http::Response& w, http::Request& r) {
  kelog::CatchHandler answer = [&w](std::exception_ptr err) -> std::exception_ptr {
    if (!err) return nullptr;
    // The failure names files and hosts: logged under an error id, which is all the reply shows.
    const std::string id = ruta::LogFailure(err);
    // Once SendFile has started the body, no error status can be sent. The failure is then only
    // logged, and returning nullptr consumes it either way.
    if (!w.HeaderWritten()) http::Error(w, "Internal Server Error (error " + id + ")", 500);
    return nullptr;
  };
  kelog::Catch(answer, {}, [&] {
    if (ruta::AllowCORS(w, r)) return;
    kelog::Dbg("[{{r}}] {{m}} {{u}}", {"r", r.remote_addr, "m", r.method, "u", http::RedactUrl(r.target)});
    if (settings.cors) {
      // One set of headers, replacing the common ones: credentials only for a named origin
      // (a browser refuses them with "*", and any page may not read files with the cookie).
      const std::string origin = ruta::AllowedOrigin(r);
      w.Header().Del("Access-Control-Allow-Origin");
      if (!origin.empty()) w.Header().Set("Access-Control-Allow-Origin", origin);
      if (!origin.empty() && origin != "*") w.Header().Set("Access-Control-Allow-Credentials", "true");
      w.Header().Set("Access-Control-Allow-Methods", "DELETE, POST, GET, OPTIONS");
      w.Header().Set("Access-Control-Allow-Headers", "*");
    }
    ruta::Result args = Parse(r);
    if (r.method != "GET") {
      http::Error(w, "method not allowed", 405);
      return;
    }
    // A signed link opens its own path without a session; the `id` form is never signed.
    const bool id_given = common::Given(args, "id");
    const http::Values query = r.Query();
    auto first = [&query](const char* key) {
      auto it = query.find(key);
      return it == query.end() || it->second.empty() ? std::string() : it->second.front();
    };
    // The signature is checked against the request path, the first `exp` and `sig` values (empty
    // when absent) and the current time in whole seconds. A request carrying `id` always falls
    // back to the token check.
    const bool signed_ok = !id_given && query.count("sig") &&
                           base::Links().Verify(r.path, first("exp"), first("sig"), clock->NowMs() / 1000);
    if (!signed_ok && !Authorized(w, r, args)) return;
    // The sweep runs on every authorized request, before any lookup, so stale claimed archives are
    // removed even by requests that end in 404.
    SweepClaimed(settings.media_path, clock->Now());

    if (id_given) {
      const std::string id = args.FirstString("id");
      base::Target t = base::getTarget(id, settings.media_path, settings.cache_path);
      // A missing file, an unreadable one and a non-regular one all get the same 404.
      if (!Readable(t.path)) return NotFound(w);
      Attachment(w, id);
      w.SendFile(t.path);
      return;
    }

    const std::string name = sys::BaseName(r.path);
    base::Target t = base::getTarget(name, settings.media_path, settings.cache_path);
    std::string path = t.path;
    // The claim both checks and moves the archive, so no Readable test is needed here. The file
    // then streams from the claimed location, not from t.path.
    if (t.ext == ".zip" && path.find(kExportArchiveMark) != std::string::npos) {
      // Handed out once: whoever moves it first streams it; everybody else finds nothing.
      std::optional<std::string> claimed = ClaimOnce(path, settings.media_path);
      if (!claimed) return NotFound(w);
      path = *claimed;
    } else if (!Readable(path)) {
      return NotFound(w);
    }
    // Archives download as attachments under their request name; every other kind is served inline
    // with its media type.
    if (t.ext == ".zip") {
      Attachment(w, name);
    } else {
      w.Header().Set("Content-Type", ContentTypeOf(t.ext));
    }
    w.SendFile(path);
  });
}

}  // namespace devices

/*
 * Serves the two single-page consoles as static files and builds the security headers around them.
 * loadGUI mounts one vueHandler under /web/ and one under /admin/ for each non-empty root, and
 * strips the prefix before calling ServeHTTP. ServeHTTP sets fixed headers, answers OPTIONS,
 * refuses other methods that do not read, and maps the extension to a content type, answering
 * unknown ones with index.html. It then resolves the path with realpath, refuses anything outside
 * the root, and sends the file or its gzip copy. UrlOrigin and ConsoleCsp derive the
 * Content-Security-Policy from the file-server and tile URLs, and ConsoleCacheControl picks the
 * caching per file.
 */
#include "service/gui.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <iostream>

#include "http/mux.h"
#include "kelog/kelog.h"
#include "ruta/error.h"
#include "sys/file.h"

namespace service {

namespace {

void PlainError(http::Response& w, int status, const std::string& text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text + "\n");
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The extension of the last path segment, from its last "." on; empty when none.
std::string Extension(const std::string& p) {
  // Scanning from the end, a slash met before any dot means the last segment has no extension:
  // /a.b/c gives "", /x/app.min.js gives ".js".
  for (size_t i = p.size(); i-- > 0;) {
    if (p[i] == '/') return {};
    if (p[i] == '.') return p.substr(i);
  }
  return {};
}

// Whether an Accept-Encoding field lists gzip (or x-gzip) with a q-value above 0.
bool AcceptsGzip(const http::Headers& h) {
  // Several Accept-Encoding fields and comma lists are all searched. "deflate, gzip;q=0" gives q 0
  // for gzip and so false, while "GZIP" defaults to q 1 and gives true. A q-value strtod cannot
  // read becomes 0 and counts as a refusal.
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  for (const std::string& field : h.GetAll("Accept-Encoding")) {
    std::string_view rest = field;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const size_t semi = item.find(';');
      const std::string coding = Lower(std::string(trim(item.substr(0, semi))));
      if (coding != "gzip" && coding != "x-gzip") continue;
      double q = 1;
      if (semi != std::string_view::npos) {
        std::string_view param = trim(item.substr(semi + 1));
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
          q = std::strtod(std::string(param.substr(2)).c_str(), nullptr);
        }
      }
      if (q > 0) return true;
    }
  }
  return false;
}

// Matches only at a segment boundary: with root /srv/web, /srv/web/a passes but /srv/webx does
// not; root "/" contains every longer absolute path.
bool Within(const std::string& root, const std::string& p) {
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
                       (root == "/" || p[root.size()] == '/'));
}

// The consoles' build names its output <name>-<hash>.<ext>, the hash 8 characters of the
// URL-safe Base64 alphabet (so it may hold "-" and "_" itself).
constexpr size_t kAssetHashLength = 8;

// Trace for app-AbCd_1-9.js: the dot is at 12, index 3 holds the '-', and AbCd_1-9 are all in the
// alphabet, so the name counts as hashed. dot must be at least 10 to leave room for a
// one-character stem, the dash and the hash.
bool HashedAssetName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size() || dot < kAssetHashLength + 2) return false;
  if (name[dot - kAssetHashLength - 1] != '-') return false;
  const std::string_view hash = name.substr(dot - kAssetHashLength, kAssetHashLength);
  return std::all_of(hash.begin(), hash.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

}  // namespace

std::string UrlOrigin(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "";
  const std::string scheme = Lower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return "";
  const size_t start = scheme_end + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.rfind("{s}.", 0) == 0) authority = "*." + authority.substr(4);
  if (authority.empty()) return "";
  // Anything a source expression cannot hold makes the origin unusable.
  for (char c : authority) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view(".-:[]*").find(c) == std::string_view::npos)
      return "";
  }
  return scheme + "://" + authority;
}

// An empty origin adds nothing. The file origin goes into both img-src and media-src, and the tile
// origin only into img-src, skipped when it equals the file origin.
std::string ConsoleCsp(const std::string& fserve_addr, const std::string& tiles_url) {
  const std::string files = UrlOrigin(fserve_addr), tiles = UrlOrigin(tiles_url);
  std::string img = "'self' data: blob:", media = "'self' blob:";
  if (!files.empty()) {
    img += " " + files;
    media += " " + files;
  }
  if (!tiles.empty() && tiles != files) img += " " + tiles;
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src " + img +
         "; media-src " + media + "; font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; "
         "form-action 'self'; frame-ancestors 'none'";
}

// no-cache makes browsers revalidate index.html on every load, while hashed assets directly in
// assets/ are cached for a year. Nested paths, unhashed names and everything else get an empty
// result, and the header is left out.
std::string ConsoleCacheControl(const std::string& path) {
  if (path == "index.html") return "no-cache";
  if (path.rfind("assets/", 0) == 0 && path.find('/', 7) == std::string::npos &&
      HashedAssetName(std::string_view(path).substr(7))) {
    return "public, max-age=31536000, immutable";
  }
  return "";
}

void vueHandler::ServeHTTP(http::Response& w, const http::Request& r, const std::string& rest) const {
  if (!csp_.empty()) w.Header().Set("Content-Security-Policy", csp_);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Referrer-Policy", "same-origin");
  w.Header().Set("X-Frame-Options", "DENY");
  // OPTIONS gets a 200 with the Allow list and no body, before any file lookup.
  if (r.method == "OPTIONS") {
    w.Header().Set("Allow", "OPTIONS, GET, HEAD");
    w.WriteHeader(200);
    return;
  }
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "OPTIONS, GET, HEAD");
    PlainError(w, 405, "read-only");
    return;
  }
  std::exception_ptr err;
  kelog::Catch(&err, {}, [&] {
    // rest gets a leading slash before cleaning; an empty rest becomes "/", which has no extension
    // and is answered with index.html.
    std::string p = sys::CleanPath(rest.empty() || rest[0] != '/' ? "/" + rest : rest);
    std::string ext = Lower(Extension(p));
    // text/html is the default that .htm and .html keep; any other extension, or none, swaps the
    // path for /index.html, so /web/devices/42 or /web/logo.svg return the index page.
    std::string type = "text/html";
    if (ext == ".js") {
      type = "text/javascript";
    } else if (ext == ".css") {
      type = "text/css";
    } else if (ext == ".htm" || ext == ".html") {
    } else if (ext == ".jpg" || ext == ".jpeg") {
      type = "image/jpeg";
    } else if (ext == ".png") {
      type = "image/png";
    } else {
      p = "/index.html";
    }
    w.Header().Set("Content-Type", type);
    // The leading slash is removed so the path matches "index.html" and "assets/..." as
    // ConsoleCacheControl expects them.
    if (std::string cache = ConsoleCacheControl(p.substr(1)); !cache.empty()) w.Header().Set("Cache-Control", cache);
    std::string file = root_ + p;
    // Resolve links and refuse anything that ends up outside the root.
    char real_root[PATH_MAX], real_file[PATH_MAX];
    // An empty root resolves as the working directory. A missing file or a non-directory path
    // component is a 404, and any other realpath failure becomes a 500 through the exception.
    if (!::realpath(root_.empty() ? "." : root_.c_str(), real_root) || !::realpath(file.c_str(), real_file)) {
      if (errno == ENOENT || errno == ENOTDIR) {
        PlainError(w, 404, "Not Found");
        return;
      }
      throw kelog::Error("open " + file + ": " + std::strerror(errno));
    }
    // Comparing resolved paths means a symlink leading out of the root is answered 404, the same
    // as a missing file.
    if (!Within(real_root, real_file)) {
      PlainError(w, 404, "Not Found");
      return;
    }
    // The descriptor is only used for fstat and closed at once; SendFile works from the resolved
    // path.
    int fd = ::open(real_file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw kelog::Error("open " + file + ": " + std::strerror(errno));
    struct stat st;
    int rc = ::fstat(fd, &st);
    ::close(fd);
    if (rc != 0) throw kelog::Error("stat " + file + ": " + std::strerror(errno));
    // A directory reached through a matching name, such as one called x.js, raises and is answered
    // with a 500 below.
    if (S_ISDIR(st.st_mode)) throw kelog::Error("read " + file + ": is a directory");
    // The build's gzip copy, to a client that takes gzip. It must be a regular file inside the
    // root and no older than the file itself, or the file goes out as it is.
    static const std::string kCompressed[] = {".html", ".htm", ".js", ".css", ".svg"};
    // The extension comes from the resolved path, so a link is judged by the name of its target.
    const std::string real_ext = Lower(Extension(real_file));
    if (AcceptsGzip(r.header) &&
        std::find(std::begin(kCompressed), std::end(kCompressed), real_ext) != std::end(kCompressed)) {
      const std::string gz = std::string(real_file) + ".gz";
      char real_gz[PATH_MAX];
      struct stat gst;
      // The mtime comparison is in whole seconds, so a .gz written in the same second as its file
      // counts as fresh.
      if (::realpath(gz.c_str(), real_gz) && Within(real_root, real_gz) && ::stat(real_gz, &gst) == 0 &&
          S_ISREG(gst.st_mode) && gst.st_mtime >= st.st_mtime) {
        w.Header().Set("Content-Encoding", "gzip");
        w.Header().Set("Vary", "Accept-Encoding");
        w.SendFile(real_gz);
        return;
      }
    }
    w.SendFile(real_file);
  });
  // The failure names files of this host: the log gets it, the browser an error id.
  if (err && !w.HeaderWritten()) PlainError(w, 500, "Internal Server Error (error " + ruta::LogFailure(err) + ")");
}

void loadGUI(http::ServeMux& mux, const std::string& users_path, const std::string& admin_path,
             const std::string& csp) {
  struct Console {
    std::string prefix;
    std::string root;
    const char* key;
  };
  // Each console stands alone: an empty root skips only its prefix, with a log line and a warning
  // on standard error, and the other still mounts.
  for (const Console& c : {Console{"/web/", users_path, "gui.users_path"}, Console{"/admin/", admin_path, "gui.admin_path"}}) {
    if (c.root.empty()) {
      // An empty root would join request paths onto the working directory: serve nothing there.
      kelog::Log("gui: {{prefix}} not served: {{key}} is empty", {"prefix", c.prefix, "key", c.key});
      std::cerr << "ranvel: warning: " << c.prefix << " not served: " << c.key << " is empty\n";
      continue;
    }
    // The lambda holds the handler through shared_ptr, so every copy the mux keeps shares one
    // vueHandler.
    auto h = std::make_shared<vueHandler>(c.root, csp);
    std::string prefix = c.prefix;
    mux.Handle(prefix, [h, prefix](http::Response& w, http::Request& r) {
      // Strip the prefix from the path and from its raw form; a request that lacks it in
      // either gets the router's not-found answer.
      if (r.path.compare(0, prefix.size(), prefix) != 0 ||
          (!r.raw_path.empty() && r.raw_path.compare(0, prefix.size(), prefix) != 0)) {
        PlainError(w, 404, "404 page not found");
        return;
      }
      // The path keeps what follows the prefix's trailing slash: /web/assets/app-AbCd_1-9.js
      // passes assets/app-AbCd_1-9.js, to which ServeHTTP adds the slash again.
      h->ServeHTTP(w, r, r.path.substr(prefix.size()));
    }, http::Dispatch::kInline);  // a small local file, opened and handed to sendfile
  }
}

}  // namespace service

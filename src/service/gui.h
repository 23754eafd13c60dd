// Read-only serving of the two web consoles' built files: unknown paths fall back to the
// console's index page so its own front-end routes load the application.
#pragma once

#include <string>

#include "http/message.h"

namespace http {
class ServeMux;
}

namespace service {

// One console: answers GET/HEAD from files below root (a path relative to the working
// directory is used as is), OPTIONS with the allowed methods, anything else with 405.
// Files outside root are never served, through ".." or through symbolic links.
//
// Every answer carries the headers a browser needs to keep the console to itself: the
// Content-Security-Policy csp (when not empty), X-Content-Type-Options nosniff,
// Referrer-Policy same-origin and X-Frame-Options DENY. The cache rule follows the file:
// ConsoleCacheControl.
class vueHandler {
 public:
  explicit vueHandler(std::string root, std::string csp = "") : root_(std::move(root)), csp_(std::move(csp)) {}
  // path is the request path with the console's prefix removed.
  void ServeHTTP(http::Response& w, const http::Request& r, const std::string& path) const;

 private:
  std::string root_;
  std::string csp_;
};

// The consoles' Content-Security-Policy: scripts, styles, fonts and API calls from the service
// itself only (no inline script; inline styles, which the component library sets, allowed),
// images and media also from the origin of fserve_addr (resource files) and images from the
// origin of the map tile template tiles_url ("{s}" subdomains as "*."), never framed.
std::string ConsoleCsp(const std::string& fserve_addr, const std::string& tiles_url);

// The scheme and authority of an absolute http(s) URL ("https://a.example:8443"), "{s}." in the
// host read as "*."; "" for a relative or other URL.
std::string UrlOrigin(const std::string& url);

// Cache-Control of a console file by its path below the root (no leading "/"): the build's
// hashed files ("assets/<name>-<hash>.<ext>") never change under their name and are kept a
// year; the index page (also when it stands in for a front-end route) is checked every time;
// "" for anything else.
std::string ConsoleCacheControl(const std::string& path);

// Mounts /web/ (gui.users_path) and /admin/ (gui.admin_path) on the router, each answering
// with the policy csp. A console whose root is empty stays unmounted (its paths get the
// router's 404), with a warning in the log and on standard error.
void loadGUI(http::ServeMux& mux, const std::string& users_path, const std::string& admin_path,
             const std::string& csp = "");

}  // namespace service

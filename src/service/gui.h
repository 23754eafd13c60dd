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
class vueHandler {
 public:
  explicit vueHandler(std::string root) : root_(std::move(root)) {}
  // path is the request path with the console's prefix removed.
  void ServeHTTP(http::Response& w, const http::Request& r, const std::string& path) const;

 private:
  std::string root_;
};

// Mounts /web/ (gui.users_path) and /admin/ (gui.admin_path) on the router. A console whose
// root is empty stays unmounted (its paths get the router's 404), with a warning in the log and
// on standard error.
void loadGUI(http::ServeMux& mux, const std::string& users_path, const std::string& admin_path);

}  // namespace service

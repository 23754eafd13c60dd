#include "http/mux.h"

#include <algorithm>

#include <mutex>
#include <stdexcept>

#include "sys/file.h"

namespace http {

namespace {

// The path as the mux wants it: rooted, cleaned, with a trailing slash kept.
std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string clean = sys::CleanPath(rooted);
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

// Host of a Host header value without its port ("[::1]:80" -> "::1"); the value itself when it
// has no well-formed port.
std::string StripHostPort(std::string_view h) {
  if (h.find(':') == std::string_view::npos) return std::string(h);
  if (h.front() == '[') {
    size_t end = h.find(']');
    if (end == std::string_view::npos) return std::string(h);
    std::string_view rest = h.substr(end + 1);
    if (rest.empty() || rest.front() != ':' || rest.rfind(':') != 0) return std::string(h);
    return std::string(h.substr(1, end - 1));
  }
  size_t colon = h.rfind(':');
  if (h.find(':') != colon) return std::string(h);  // bare IPv6 address: no port to strip
  return std::string(h.substr(0, colon));
}

// Percent-encodes a path for a Location header: everything but unreserved characters and
// the sub-delimiters a path may carry ("$&+,/:;=@") is escaped.
std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '_': case '.': case '~':
      case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The relative URL of a redirect target: escaped path, then "?" and the query when there is one.
std::string RedirectUrl(std::string_view path, std::string_view raw_query) {
  std::string url = EscapePath(path);
  // A colon in the first segment of a relative path would read as a scheme.
  if (!url.starts_with('/') && url.substr(0, url.find('/')).find(':') != std::string::npos) url = "./" + url;
  if (!raw_query.empty()) {
    url += '?';
    url += raw_query;
  }
  return url;
}

}  // namespace

void ServeMux::Handle(const std::string& pattern, HandlerFunc handler, Dispatch dispatch) {
  if (pattern.empty()) throw std::invalid_argument("http: invalid pattern");
  if (!handler) throw std::invalid_argument("http: nil handler");
  RouteCounters* counters = metrics_.ForPattern(pattern);
  std::unique_lock lock(mu_);
  auto [it, inserted] = patterns_.try_emplace(pattern, Entry{std::move(handler), dispatch, counters});
  if (!inserted) throw std::invalid_argument("http: multiple registrations for " + pattern);
  if (pattern[0] != '/') hosts_ = true;
}

const ServeMux::Entry* ServeMux::Match(std::string_view path) const {
  if (auto it = patterns_.find(path); it != patterns_.end()) return &it->second;
  // Every subtree pattern ends in "/", so the longest one that prefixes the path ends at one
  // of the path's slashes: try them from the last to the first.
  for (size_t end = path.size(); end > 0;) {
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string_view::npos) break;
    if (slash + 1 < path.size()) {  // the whole path was the exact lookup above
      if (auto it = patterns_.find(path.substr(0, slash + 1)); it != patterns_.end()) return &it->second;
    }
    end = slash;
  }
  return nullptr;
}

const ServeMux::Entry* ServeMux::Lookup(std::string_view host, std::string_view path) const {
  if (hosts_) {
    std::string full(host);
    full += path;
    if (const Entry* e = Match(full)) return e;
  }
  return Match(path);
}

bool ServeMux::ShouldRedirectToSlash(std::string_view host, std::string_view path) const {
  std::string with_host = std::string(host) + std::string(path);
  if (patterns_.contains(path) || patterns_.contains(with_host)) return false;
  if (path.empty()) return false;
  for (const std::string& c : {std::string(path), with_host}) {
    if (patterns_.contains(c + "/")) return path.back() != '/';
  }
  return false;
}

const ServeMux::Entry* ServeMux::Route(const Request& r, std::string* redirect) const {
  if (r.target == "*") return nullptr;
  std::shared_lock lock(mu_);
  if (r.method == "CONNECT") {
    std::string host = r.header.Get("Host");
    if (ShouldRedirectToSlash(host, r.path)) {
      *redirect = r.path + "/";
      return nullptr;
    }
    return Lookup(host, r.path);
  }
  std::string host = StripHostPort(r.header.Get("Host"));
  std::string path = CleanRequestPath(r.path);
  if (ShouldRedirectToSlash(host, path)) {
    *redirect = path + "/";
    return nullptr;
  }
  if (path != r.path) {
    *redirect = std::move(path);
    return nullptr;
  }
  return Lookup(host, path);
}

std::vector<std::string> ServeMux::Patterns() const {
  std::vector<std::string> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(patterns_.size());
    for (const auto& [pattern, entry] : patterns_) out.push_back(pattern);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool ServeMux::RunsInline(const Request& r) const {
  std::string redirect;
  const Entry* entry = Route(r, &redirect);
  return entry == nullptr || entry->dispatch == Dispatch::kInline;
}

void ServeMux::ServeHTTP(Response& w, Request& r) const {
  RequestRecorder recorder(metrics_, w);
  if (r.target == "*") {
    w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  std::string redirect;  // target path of a 301, empty when none
  const Entry* entry = Route(r, &redirect);
  if (!redirect.empty()) {
    Redirect(w, r, RedirectUrl(redirect, r.raw_query), 301);
  } else if (entry == nullptr) {
    NotFound(w, r);
  } else {
    recorder.Route(entry->counters);
    entry->handler(w, r);
  }
}

HandlerFunc ServeMux::AsHandler() const {
  return [this](Response& w, Request& r) { ServeHTTP(w, r); };
}

HandlerFunc StripPrefix(std::string prefix, HandlerFunc handler) {
  if (prefix.empty()) return handler;
  return [prefix = std::move(prefix), handler = std::move(handler)](Response& w, Request& r) {
    bool path_ok = r.path.starts_with(prefix);
    bool raw_ok = r.raw_path.empty() || r.raw_path.starts_with(prefix);
    if (!path_ok || !raw_ok) {
      NotFound(w, r);
      return;
    }
    Request stripped = r;
    stripped.path.erase(0, prefix.size());
    if (!stripped.raw_path.empty()) stripped.raw_path.erase(0, prefix.size());
    handler(w, stripped);
  };
}

ServeMux& DefaultServeMux() {
  static ServeMux mux;
  return mux;
}

}  // namespace http

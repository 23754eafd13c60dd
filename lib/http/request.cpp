// The parsing methods of Request: request target, query string and cookies, with the
// rules of Go's url.ParseRequestURI, url.ParseQuery and http.Request.Cookies.
#include <string>
#include <string_view>

#include "http/form.h"
#include "http/message.h"

namespace http {

namespace {

bool HasCtlByte(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Splits a leading "scheme:"; false for a target that starts with ":".
bool SplitScheme(std::string_view raw, std::string_view* scheme, std::string_view* rest) {
  *scheme = {};
  *rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      *scheme = raw.substr(0, i);
      *rest = raw.substr(i + 1);
    }
    return true;
  }
  return true;
}

// Bytes a host may hold unescaped (with ":" and brackets for the port and IPv6).
bool HostByteOk(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// Host validity as Go's url package checks it when reading an absolute-form target:
// %-escapes only for bytes >= 0x80 (or "%25"), other ASCII bytes from HostByteOk.
// Zone escapes in IPv6 literals are accepted as any well-formed escape.
bool ValidHostText(std::string_view host, bool zone) {
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2])) return false;
      if (!zone && Unhex(host[i + 1]) < 8 && host.substr(i, 3) != "%25") return false;
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x80 && !HostByteOk(c)) {
      return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ValidAuthority(std::string_view authority) {
  const size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos || !ValidOptionalPort(host.substr(close + 1))) return false;
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (!ValidHostText(host.substr(0, zone), false) ||
          !ValidHostText(host.substr(zone, close - zone), true) ||
          !ValidHostText(host.substr(close), false)) {
        return false;
      }
    } else if (!ValidHostText(host, false)) {
      return false;
    }
  } else {
    if (const size_t colon = host.rfind(':');
        colon != std::string_view::npos && !ValidOptionalPort(host.substr(colon))) {
      return false;
    }
    if (!ValidHostText(host, false)) return false;
  }
  if (at == std::string_view::npos) return true;
  const std::string_view userinfo = authority.substr(0, at);
  for (size_t i = 0; i < userinfo.size(); ++i) {
    const char c = userinfo[i];
    if (IsAlpha(c) || IsDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=@").find(c) != std::string_view::npos) continue;
    if (c != '%') return false;
    if (i + 2 >= userinfo.size() || !IsHex(userinfo[i + 1]) || !IsHex(userinfo[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Go's httpguts token bytes, the valid bytes of a cookie name.
bool IsTokenByte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c >= 0x80) return false;
  if (IsAlpha(ch) || IsDigit(ch)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

bool ValidCookieValueByte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\';
}

// Trims ASCII blanks, tabs and line ends (Go's textproto.TrimString).
std::string_view TrimAsciiSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Fills raw_path, raw_query and path from the target as Go's server reads a request URI:
// origin form "/p?q", absolute form "http://host/p?q" (the URL's path is taken), and "*".
// Returns false for a target Go would refuse with 400 Bad Request: empty, control bytes,
// not starting with "/" (nor an absolute URL), a bad host part, or a bad %-escape in the
// path. The fields are filled as far as they could be read (path stays undecoded then);
// the caller answers 400 and must not route the request.
bool Request::SetTarget(std::string t) {
  target = std::move(t);
  raw_path.clear();
  raw_query.clear();
  path.clear();
  const std::string_view raw = target;
  if (raw.empty() || HasCtlByte(raw)) return false;
  if (raw == "*") {
    raw_path = path = "*";
    return true;
  }
  std::string_view scheme, rest;
  if (!SplitScheme(raw, &scheme, &rest)) return false;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // "scheme:opaque" is a valid URL without a path; anything else is not a request URI.
    return !scheme.empty();
  }
  if (!scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!ValidAuthority(authority)) return false;
  }
  raw_path = std::string(rest);
  try {
    path = PathUnescape(rest);
  } catch (const FormError&) {
    path = raw_path;
    return false;
  }
  return true;
}

Values Request::Query() const { return ParseQuery(raw_query); }

std::vector<Cookie> Request::Cookies() const {
  std::vector<Cookie> cookies;
  for (const std::string& line_value : header.GetAll("Cookie")) {
    std::string_view line = TrimAsciiSpace(line_value);
    while (!line.empty()) {
      std::string_view part = line;
      if (const size_t semi = line.find(';'); semi != std::string_view::npos) {
        part = line.substr(0, semi);
        line.remove_prefix(semi + 1);
      } else {
        line = {};
      }
      part = TrimAsciiSpace(part);
      if (part.empty()) continue;
      std::string_view name = part, value;
      if (const size_t eq = part.find('='); eq != std::string_view::npos) {
        name = part.substr(0, eq);
        value = part.substr(eq + 1);
      }
      bool ok = !name.empty();
      for (const char c : name) ok = ok && IsTokenByte(c);
      if (!ok) continue;
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      for (const char c : value) ok = ok && ValidCookieValueByte(c);
      if (!ok) continue;
      cookies.push_back(Cookie{std::string(name), std::string(value)});
    }
  }
  return cookies;
}

}  // namespace http

/*
 * Builds the HTTP message helpers: a header list with case-insensitive lookup, a response whose
 * first status wins, reason phrases, content-type sniffing, and the Error, NotFound and Redirect
 * replies. Error and Redirect work only through Headers and Response, and they call WriteHeader
 * before Write so that their code, not the 200 that Write implies, fixes the status.
 * DetectContentType runs fixed signature tables in precedence order over at most 512 bytes, then
 * falls back to a text-or-binary check. Redirect resolves relative targets against the request
 * path before escaping them for Location and the HTML body.
 */
#include "http/message.h"

#include <strings.h>

#include <cstdint>

#include "sys/file.h"

namespace http {

namespace {
// Compares names ignoring case. The size check comes first, so strncasecmp reads exactly a.size()
// bytes of each view, and neither view needs a null terminator.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

// Appends without looking for an existing field, so repeated names keep every value in arrival
// order.
void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Set(std::string name, std::string value) {
  // Removing first and then appending moves the field to the end of the list: Set on the first of
  // three headers leaves it last.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  // Removes every field with that name, not just the first.
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

// Returns a copy of the first match. An absent name and an empty value both yield "", so callers
// that must tell them apart use Has.
std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (SameName(f.first, name)) return f.second;
  return {};
}

// Collects the values of every matching field in arrival order; the result is empty when there are
// none.
std::vector<std::string> Headers::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (SameName(f.first, name)) out.push_back(f.second);
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (SameName(f.first, name)) return true;
  return false;
}

// Zero means no status yet, so only the first call takes effect; Status() reports 200 until then.
void Response::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void Response::Write(std::string_view data) {
  // Sets 200 only when no status is fixed yet, so WriteHeader(404) followed by Write keeps 404.
  WriteHeader(200);
  body_.append(data);
}

void Response::SendFile(std::string path) {
  // Only the path is stored here; the server opens the file and streams it after the handler
  // returns.
  WriteHeader(200);
  file_ = std::move(path);
}

}  // namespace http

namespace http {

// Maps a code to its reason phrase. Any code not listed, such as 299 or 0, gives an empty view.
// The returned views point at string literals, so they stay valid.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

namespace {

// Content sniffing after the WHATWG MIME sniffing rules, in their order of precedence.
constexpr size_t kSniffLen = 512;

// These are the bytes skipped before the HTML and XML signatures and ignored by the text check.
bool IsWhitespace(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// A tag signature counts only when a space or '>' follows it.
bool IsTagEnd(unsigned char b) { return b == ' ' || b == '>'; }

struct HtmlSig {
  // Non-letter bytes such as '!' and '-' must match exactly.
  std::string_view tag;  // upper-case letters match either case
};
// Tried in this order on the data with leading whitespace removed; any match yields "text/html;
// charset=utf-8".
constexpr HtmlSig kHtmlSigs[] = {
    {"<!DOCTYPE HTML"}, {"<HTML"}, {"<HEAD"},  {"<SCRIPT"}, {"<IFRAME"}, {"<H1"},   {"<DIV"}, {"<FONT"}, {"<TABLE"},
    {"<A"},             {"<STYLE"}, {"<TITLE"}, {"<B"},      {"<BODY"},   {"<BR"},   {"<P"},   {"<!--"},
};

bool MatchHtml(std::string_view data, std::string_view tag) {
  // One byte past the tag is required for the terminator check, so a bare two-byte "<P" is not
  // HTML.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(tag[i]);
    unsigned char d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 folds a lower-case data letter to upper case wherever the signature has a
    // letter, e.g. 'h' (0x68) becomes 'H' (0x48).
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  // So "<html>" and "<HTML " match "<HTML", while "<htmlx" does not.
  return IsTagEnd(static_cast<unsigned char>(data[tag.size()]));
}

struct MaskedSig {
  // Each mask byte is ANDed with the data byte before the compare; an empty mask means every byte
  // is compared in full.
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
  // Set only for XML, which, like the HTML tags, is matched after leading whitespace.
  bool skip_ws = false;
};

using namespace std::string_view_literals;

// Exact signatures are masked ones with an all-ones mask; an empty mask stands for that.
constexpr MaskedSig kMaskedSigs[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8"sv, true},
    {{}, "%PDF-"sv, "application/pdf"sv},
    {{}, "%!PS-Adobe-"sv, "application/postscript"sv},
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"sv},
    {{}, "\x00\x00\x01\x00"sv, "image/x-icon"sv},
    {{}, "\x00\x00\x02\x00"sv, "image/x-icon"sv},
    {{}, "BM"sv, "image/bmp"sv},
    {{}, "GIF87a"sv, "image/gif"sv},
    {{}, "GIF89a"sv, "image/gif"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"sv},
    {{}, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    {{}, "\xFF\xD8\xFF"sv, "image/jpeg"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"sv},
    {{}, "ID3"sv, "audio/mpeg"sv},
    {{}, "OggS\x00"sv, "application/ogg"sv},
    {{}, "MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"sv},
};

// Checked after the MP4 box test.
constexpr MaskedSig kLateSigs[] = {
    {{}, "\x1A\x45\xDF\xA3"sv, "video/webm"sv},
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00LP"sv,
     "application/vnd.ms-fontobject"sv},
    {{}, "\x00\x01\x00\x00"sv, "font/ttf"sv},
    {{}, "OTTO"sv, "font/otf"sv},
    {{}, "ttcf"sv, "font/collection"sv},
    {{}, "wOFF"sv, "font/woff"sv},
    {{}, "wOF2"sv, "font/woff2"sv},
    {{}, "\x1F\x8B\x08"sv, "application/x-gzip"sv},
    {{}, "PK\x03\x04"sv, "application/zip"sv},
    {{}, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    {{}, "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    {{}, "\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

// Each data byte is ANDed with its mask byte and must then equal the pattern byte. A zero mask
// byte therefore accepts any data byte, but only where the pattern holds 0. The data must be at
// least as long as the pattern.
bool MatchMasked(std::string_view data, const MaskedSig& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    unsigned char mask = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[i]);
    if ((static_cast<unsigned char>(data[i]) & mask) != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

// Reads four bytes as a big-endian unsigned value; the caller guarantees b has at least four.
uint32_t BigEndian32(std::string_view b) {
  return uint32_t(uint8_t(b[0])) << 24 | uint32_t(uint8_t(b[1])) << 16 | uint32_t(uint8_t(b[2])) << 8 |
         uint32_t(uint8_t(b[3]));
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool MatchMp4(std::string_view data) {
  // Twelve bytes cover the box size, the "ftyp" tag and the major brand.
  if (data.size() < 12) return false;
  uint32_t box = BigEndian32(data);
  // The declared box must lie within the sniffed bytes and consist of whole 4-byte fields, so
  // every brand read below stays inside data.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands sit at offsets 8, 16, 20 and onward up to the box end; a 24-byte box checks 8, 16 and
  // 20. Only three bytes are compared, so "mp41" and "mp42" both match.
  for (uint32_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool HasBinaryByte(std::string_view data) {
  // Tab, line feed, form feed, carriage return and 0x1B fall outside these ranges, so text
  // containing them still counts as plain text.
  for (unsigned char b : data)
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  // Only the first kSniffLen bytes are examined. A shorter body is used whole, and an empty one
  // falls through every table to text/plain.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t ws = 0;
  while (ws < data.size() && IsWhitespace(static_cast<unsigned char>(data[ws]))) ++ws;
  // HTML, XML and the binary check use the trimmed view; every other signature must start at byte
  // zero of data.
  std::string_view trimmed = data.substr(ws);
  for (const auto& sig : kHtmlSigs)
    if (MatchHtml(trimmed, sig.tag)) return "text/html; charset=utf-8";
  for (const auto& sig : kMaskedSigs)
    if (MatchMasked(sig.skip_ws ? trimmed : data, sig)) return std::string(sig.type);
  // The MP4 box test runs between the two tables, so it takes precedence over every late
  // signature.
  if (MatchMp4(data)) return "video/mp4";
  for (const auto& sig : kLateSigs)
    if (MatchMasked(data, sig)) return std::string(sig.type);
  // Empty or whitespace-only data has no binary byte, so it is reported as UTF-8 text.
  if (!HasBinaryByte(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

void Error(Response& w, std::string_view text, int code) {
  // Set replaces any Content-Type the handler already chose.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // Must come before Write, which would otherwise fix the status at 200.
  w.WriteHeader(code);
  w.Write(text);
  w.Write("\n");
}

// The request is not consulted.
void NotFound(Response& w, const Request&) { Error(w, "404 page not found", 404); }

namespace {

// Whether the url names a scheme or a host, so that it is not made relative to the request.
// A url that does not parse as one (control bytes, a colon in the first segment of a relative
// url) is left untouched, as is one with a scheme or a host.
bool IsRelativeUrl(std::string_view url) {
  // Any control byte or DEL makes the url unparseable as a relative reference, so it is left as
  // given.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return false;
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  for (size_t i = 0; i < url.size(); ++i) {
    // Scans a possible leading scheme: letters anywhere, and digits or "+-." after the first byte.
    // A colon reached this way, as in "http:" or "mailto:", leaves the url alone.
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (c == ':') return false;  // a scheme, or a relative url that does not parse
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    // The first byte that cannot belong to a scheme ends the scan, e.g. '/' in "/a:b", and the url
    // goes on to the path checks.
    break;
  }
  // Only the part before '?' is checked, so a colon or '%' in the query does not matter.
  std::string_view rest = url.substr(0, url.find('?'));
  // "//host/x" names a host and is kept as it is; "///x" is treated as a path.
  if (rest.starts_with("//") && !rest.starts_with("///")) return false;  // network-path reference
  // Catches a colon in the first segment that the scheme scan stopped short of, e.g. "1a:b", which
  // cannot be a relative reference.
  if (!rest.starts_with("/") && rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return false;
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') continue;
    // Every '%' must be followed by two hex digits; "a%4" or "%zz" make the url count as not
    // relative.
    if (i + 2 >= rest.size() || !hex(rest[i + 1]) || !hex(rest[i + 2])) return false;
  }
  return true;
}

// Escapes the five HTML-special characters so the url can sit inside a quoted href and in element
// text.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Percent-encodes every byte at or above 0x80 in lower-case hex, e.g. 0xC3 becomes "%c3". ASCII
// bytes, '%' included, pass through unchanged.
std::string HexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

void Redirect(Response& w, const Request& r, std::string_view url_in, int code) {
  std::string url(url_in);
  if (IsRelativeUrl(url)) {
    // An empty request path is taken as "/", so the base directory is never empty.
    std::string old = r.path.empty() ? "/" : r.path;
    // A target without a leading '/' is joined to the directory of the request path: path "/a/b"
    // with "c?x=1" gives "/a/c?x=1", and "" gives "/a/".
    if (url.empty() || url[0] != '/') url = old.substr(0, old.rfind('/') + 1) + url;
    std::string query;
    // The query is cut off before cleaning so that CleanPath sees only the path; it is appended
    // again unchanged.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // Records whether the joined path ended in '/', so the slash can be restored if the cleaned
    // form lacks it.
    bool trailing = !url.empty() && url.back() == '/';
    url = sys::CleanPath(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  // Read before any header is set here, so both the Content-Type and the body decisions reflect
  // only what the handler set.
  bool had_type = w.Header().Has("Content-Type");
  // Applied to absolute urls too, which skip the resolution above.
  w.Header().Set("Location", HexEscapeNonAscii(url));
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  // HEAD shares the Content-Type but gets no body. The link text is the reason phrase, which is
  // empty for an unknown code.
  if (!had_type && r.method == "GET") {
    w.Write("<a href=\"" + HtmlEscape(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

}  // namespace http

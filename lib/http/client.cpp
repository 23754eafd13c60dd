// libcurl behind http::Client. curl types stay in this file.
#include "http/client.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "http/form.h"

namespace http {

namespace {

std::once_flag g_curl_init;

void GlobalInit() {
  std::call_once(g_curl_init, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw ClientError("libcurl: global init failed");
  });
}

bool IsSecretKey(std::string_view raw_key) {
  std::string key(raw_key);
  try {
    key = QueryUnescape(raw_key);
  } catch (const FormError&) {
    // a key with a bad escape is compared as sent
  }
  // sig: a signed link opens its file without a session until it expires.
  for (const char* secret : {"t", "pass", "pwd", "sig"}) {
    if (key.size() == std::strlen(secret) && ::strncasecmp(key.data(), secret, key.size()) == 0) return true;
  }
  return false;
}

// Receives body bytes; stops the transfer when the reply outgrows the limit.
struct BodySink {
  std::string* body;
  size_t limit;
  bool too_large = false;
};

size_t WriteBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * nmemb;
  if (sink->body->size() + n > sink->limit) {
    sink->too_large = true;
    return 0;  // makes curl fail with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

// Receives header lines of every response on the way (redirects, 100 Continue); a status
// line starts a new set, so the final response's header remains.
size_t WriteHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* header = static_cast<Headers*>(user);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    *header = Headers();
    return n;
  }
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  if (const size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0 &&
                                           line[0] != ' ' && line[0] != '\t') {
    header->Add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

// The outbound rule at socket-open time: curl calls this for each address it tries, after
// resolving the name, so the address checked is the one connected to.
struct AddressGate {
  const OutboundRule* rule;
  std::string refused;  // the last refusal, "<address>: <why>"
};

curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* gate = static_cast<AddressGate*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const sockaddr* sa = &address->addr;
    std::string why = RefusalReason(ClassifyAddress(sa), *gate->rule);
    if (!why.empty()) {
      gate->refused = AddressText(sa) + ": " + why;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) throw std::bad_alloc();
  (void)list.release();
  list.reset(next);
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  const size_t hash = url.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  std::string_view head = url.substr(0, hash);
  const size_t q = head.find('?');
  std::string_view query;
  if (q != std::string_view::npos) {
    query = head.substr(q + 1);
    head = head.substr(0, q);
  }

  // scheme://user:password@host/...
  if (const size_t scheme_end = head.find("://"); scheme_end != std::string_view::npos) {
    const size_t auth_begin = scheme_end + 3;
    const size_t auth_end = std::min(head.find('/', auth_begin), head.size());
    const std::string_view authority = head.substr(auth_begin, auth_end - auth_begin);
    const size_t at = authority.rfind('@');
    const size_t colon = at == std::string_view::npos ? std::string_view::npos : authority.find(':');
    if (colon != std::string_view::npos && colon < at) {
      out.append(head.substr(0, auth_begin + colon + 1));
      out += "xxx";
      head.remove_prefix(auth_begin + at);
    }
  }
  out.append(head);

  if (q != std::string_view::npos) {
    out += '?';
    size_t start = 0;
    while (start <= query.size()) {
      size_t end = query.find_first_of("&;", start);
      if (end == std::string_view::npos) end = query.size();
      const std::string_view pair = query.substr(start, end - start);
      const size_t eq = pair.find('=');
      if (eq != std::string_view::npos && IsSecretKey(pair.substr(0, eq))) {
        out.append(pair.substr(0, eq + 1));
        out += "xxx";
      } else {
        out.append(pair);
      }
      if (end < query.size()) out += query[end];
      start = end + 1;
    }
  }
  out.append(fragment);
  return out;
}

// Idle easy handles. curl_easy_reset keeps a handle's connection and DNS caches, so a
// handle taken again reuses its kept-alive connections.
struct Client::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;  // guarded by mu

  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

Client::Options Client::PartnerOptions(const OutboundRule& rule) {
  Options o;
  o.follow_redirects = false;
  o.outbound = rule;
  return o;
}

Client::Client() : Client(Options()) {}

Client::Client(Options options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  GlobalInit();
}

Client::~Client() = default;

ClientResponse Client::Get(const std::string& url, std::chrono::milliseconds timeout, const Headers& extra) {
  return Do("Get", url, nullptr, nullptr, timeout, extra);
}

ClientResponse Client::Post(const std::string& url, std::string_view content_type, std::string_view body,
                            std::chrono::milliseconds timeout, const Headers& extra) {
  const std::string ct(content_type);
  return Do("Post", url, &ct, &body, timeout, extra);
}

ClientResponse Client::Do(std::string_view op, const std::string& url, const std::string* content_type,
                          std::string_view* body, std::chrono::milliseconds timeout, const Headers& extra) {
  CURL* h = nullptr;
  {
    std::lock_guard<std::mutex> lock(pool_->mu);
    if (!pool_->idle.empty()) {
      h = pool_->idle.back();
      pool_->idle.pop_back();
    }
  }
  if (!h) h = curl_easy_init();
  if (!h) throw ClientError(std::string(op) + " " + Quote(RedactUrl(url)) + ": libcurl: no handle");
  // Returns the handle to the pool however the call ends.
  struct Release {
    Client* self;
    CURL* h;
    ~Release() {
      curl_easy_reset(h);
      std::lock_guard<std::mutex> lock(self->pool_->mu);
      if (self->pool_->idle.size() < self->options_.max_idle_handles) {
        self->pool_->idle.push_back(h);
      } else {
        curl_easy_cleanup(h);
      }
    }
  } release{this, h};

  ClientResponse response;
  BodySink sink{&response.body, options_.max_body_bytes};
  char error_text[CURL_ERROR_SIZE] = {0};

  Slist headers;
  bool has_user_agent = false, has_accept_encoding = false;
  if (content_type) Append(headers, "Content-Type: " + *content_type);
  for (const auto& [name, value] : extra.All()) {
    has_user_agent = has_user_agent || ::strcasecmp(name.c_str(), "User-Agent") == 0;
    has_accept_encoding = has_accept_encoding || ::strcasecmp(name.c_str(), "Accept-Encoding") == 0;
    // "Name;" is how curl sends a header with an empty value.
    Append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  Append(headers, "Expect:");  // no 100-continue round trip for large bodies

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  AddressGate gate{options_.outbound ? &*options_.outbound : nullptr, {}};
  if (gate.rule) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &gate);
  }
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (!has_user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // Like Go's transport: ask for gzip and hand back the decoded body, unless the caller
  // negotiates encodings itself.
  if (!has_accept_encoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.header);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // never NULL: curl would then read the body from stdin
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->empty() ? "" : body->data());
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string cause;
    if (!gate.refused.empty() && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST)) {
      throw AddressRefused(std::string(op) + " " + Quote(RedactUrl(url)) + ": address refused, " + gate.refused);
    }
    if (sink.too_large) {
      cause = "response body larger than " + std::to_string(options_.max_body_bytes) + " bytes";
    } else {
      cause = error_text[0] ? error_text : curl_easy_strerror(rc);
    }
    throw ClientError(std::string(op) + " " + Quote(RedactUrl(url)) + ": " + cause);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace http

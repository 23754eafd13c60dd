// Signed links to /api/resource. A link names one path below /api/resource/ and an expiry,
// and carries an HMAC-SHA256 of both under the process's link key, so that it works without a
// session (curl, another browser), only for that path, and only until it expires; the session
// token never appears in a link.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Name of the file in the media directory that keeps the generated key when the configuration
// names none.
inline constexpr char kLinkKeyFile[] = ".link_key";
// Validity of a link when the configuration gives none: 24 hours.
inline constexpr int64_t kDefaultLinkTtlSec = 86400;

// Signs and checks links. Set once during start-up (service/links.h) or by a test before serving;
// read without locks afterwards, so every method is thread-safe.
class LinkSigner {
 public:
  LinkSigner() = default;
  LinkSigner(std::string key, int64_t ttl_sec) : key_(std::move(key)), ttl_sec_(ttl_sec) {}

  // The query "exp=<unix seconds>&sig=<64 hex digits>" that makes path (the decoded request
  // path, e.g. "/api/resource/a.zip") valid until now_unix + the validity.
  std::string Query(std::string_view path, int64_t now_unix) const;
  // Whether exp and sig, as the query carried them, sign path and have not expired at
  // now_unix (a link is valid up to and including its expiry second). False for any
  // malformed value, and always false without a key.
  bool Verify(std::string_view path, std::string_view exp, std::string_view sig, int64_t now_unix) const;

  int64_t ttl_sec() const { return ttl_sec_; }

 private:
  std::string Mac(std::string_view path, int64_t exp) const;

  std::string key_;  // secret: never logged or returned
  int64_t ttl_sec_ = kDefaultLinkTtlSec;
};

// The process's signer. Start-up assigns it once, before serving.
LinkSigner& Links();

// The key kept in file `path`: read when it holds one, else generated and written there with
// mode 0600. When no file exists, the new key is linked in under the name only if the name is
// still free, so instances starting at once on a shared directory all end with the same key.
// A file without a usable key is replaced whole. Several instances should rather share a key
// through the configuration (link_key). Raises on failure.
std::string LoadOrCreateLinkKey(const std::string& path);

// "http://<addr>/api/resource/<name>?exp=…&sig=…", valid from now_unix for Links()' validity.
// Characters that would end the path in a URL ("%", "?", "#", blanks and control bytes) are
// percent-encoded; the signature covers the decoded path.
std::string ResourceLink(const std::string& addr, const std::string& name, int64_t now_unix);

}  // namespace base

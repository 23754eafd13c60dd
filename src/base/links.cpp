#include "base/links.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <system_error>

#include "kelog/error.h"
#include "sys/crypto.h"
#include "sys/durable.h"
#include "sys/file.h"

namespace base {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kSigHexLen = 64;  // SHA-256: 32 bytes

LinkSigner& Signer() {
  static LinkSigner signer;
  return signer;
}

bool AllLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string LinkSigner::Mac(std::string_view path, int64_t exp) const {
  // The path and the expiry, separated by a byte no decoded path of a link holds.
  std::string msg(path);
  msg += '\n';
  msg += std::to_string(exp);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(msg.data()),
            msg.size(), md, &len)) {
    throw kelog::Error("link signature: HMAC-SHA256 failed");
  }
  return sys::HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string LinkSigner::Query(std::string_view path, int64_t now_unix) const {
  const int64_t exp = now_unix + ttl_sec_;
  return "exp=" + std::to_string(exp) + "&sig=" + Mac(path, exp);
}

bool LinkSigner::Verify(std::string_view path, std::string_view exp, std::string_view sig, int64_t now_unix) const {
  if (key_.empty() || sig.size() != kSigHexLen || !AllLowerHex(sig)) return false;
  if (exp.empty() || exp.size() > 18) return false;  // digits only, far from overflow
  int64_t e = 0;
  auto res = std::from_chars(exp.data(), exp.data() + exp.size(), e, 10);
  if (res.ec != std::errc() || res.ptr != exp.data() + exp.size() || exp.front() == '+' || exp.front() == '-') {
    return false;
  }
  if (std::to_string(e) != exp) return false;  // one text per expiry: no leading zeros
  if (now_unix > e) return false;
  return sys::ConstantTimeEqual(Mac(path, e), sig);
}

LinkSigner& Links() { return Signer(); }

namespace {
// The key the file holds: nullopt when there is no file, "" when it holds no usable key.
std::optional<std::string> ReadLinkKey(const std::string& path) {
  if (!sys::PathExists(path)) return std::nullopt;
  std::string key = sys::ReadFile(path);
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
  return key.size() >= 2 * kKeyBytes ? key : std::string();
}
}  // namespace

std::string LoadOrCreateLinkKey(const std::string& path) {
  const std::optional<std::string> held = ReadLinkKey(path);
  if (held && !held->empty()) {
    ::chmod(path.c_str(), 0600);  // best effort: keep it private even if someone widened it
    return *held;
  }
  // Several instances may start at once on one shared media directory. Each writes its own
  // candidate completely under a name of its own, then tries to link it in under the key's
  // name: link fails when the name exists, so exactly one candidate becomes the key (the
  // name never shows a half-written file) and every instance then reads that one.
  const std::string candidate = path + ".new-" + sys::RandomHex(6);
  sys::WriteFileDurably(candidate, sys::RandomHex(kKeyBytes) + "\n", 0600);
  int err = 0;
  if (!held) {
    if (::link(candidate.c_str(), path.c_str()) != 0) err = errno;
  } else {
    // A file without a usable key (emptied or cut short by hand: the file only ever appears
    // complete) is replaced whole. Two instances repairing one such file at the same moment
    // may still end with different keys; a cluster sets link_key in its configuration.
    if (::rename(candidate.c_str(), path.c_str()) != 0) err = errno;
  }
  ::unlink(candidate.c_str());
  if (err != 0 && err != EEXIST) throw std::system_error(err, std::generic_category(), "link key " + path);
  sys::SyncParentDir(path);
  std::string key = ReadLinkKey(path).value_or("");
  if (key.empty()) throw kelog::Error("link key " + path + ": no usable key after writing it");
  if (::chmod(path.c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod " + path);
  }
  return key;
}

std::string ResourceLink(const std::string& addr, const std::string& name, int64_t now_unix) {
  std::string encoded;
  for (unsigned char c : name) {
    if (c == '%' || c == '?' || c == '#' || c <= 0x20 || c == 0x7f) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      encoded += buf;
    } else {
      encoded += static_cast<char>(c);
    }
  }
  return "http://" + addr + "/api/resource/" + encoded + "?" + Links().Query("/api/resource/" + name, now_unix);
}

}  // namespace base

/*
 * Finds where a named file is stored: HashPath spreads cached files over three directory levels
 * taken from the MD5 of the name, and getTarget reduces the name to its last element before
 * choosing the media root for archives or the cache root otherwise.
 */
#include "base/media.h"

#include "sys/crypto.h"
#include "sys/file.h"

namespace base {

std::string HashPath(const std::string& name) {
  std::string h = sys::Md5Hex(name);
  return h.substr(0, 1) + "/" + h.substr(1, 2) + "/" + h.substr(3, 3) + "/" + name;
}

Target getTarget(const std::string& name, const std::string& media_root, const std::string& cache_root) {
  Target t;
  std::string n = sys::BaseName(name);
  if (n == "/" || n == "." || n == ".." || n.empty()) return t;  // no file name left at all
  if (size_t dot = n.rfind('.'); dot != std::string::npos) {
    t.ext = n.substr(dot);
    // Only the extension is lower-cased, so "X.ZIP" is still taken as an archive while the hash
    // path uses the name as written.
    for (auto& c : t.ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  if (t.ext == ".zip") {
    t.path = sys::JoinPath(media_root, n);
    return t;
  }
  std::string p = sys::JoinPath(cache_root, HashPath(n));
  if (sys::PathExists(p)) t.path = p;
  return t;
}

}  // namespace base

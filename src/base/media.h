// Where resource files and export archives lie, given only a file name.
#pragma once

#include <string>

namespace base {

// The four path elements h[0]/h[1..2]/h[3..5]/name, h being the lowercase hex MD5 of the
// name's bytes as written (letter case included): 9/00/150/<name>. Relative; join it to a
// storage or cache root.
std::string HashPath(const std::string& name);

struct Target {
  std::string path;  // file to read; empty when there is none
  std::string ext;   // extension of the name's last element, lower-cased, with the dot ("" if none)
};

// Resolves a resource or archive name. Only the last path element of the name is used, so
// the result never leaves the roots: ".zip" names lie directly in the media directory (not
// tested for existence); other names at their hash path below the cache root, and an empty
// path when nothing exists there.
Target getTarget(const std::string& name, const std::string& media_root, const std::string& cache_root);

}  // namespace base

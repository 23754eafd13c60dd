// ZIP archives of a working directory.
#pragma once

#include <string>

namespace common {

// Packs every regular file below src_dir into a ZIP archive at archive_path (Deflate), and
// removes each packed file once the archive is complete. Entries are named by their path
// relative to src_dir with "/" between directories, in depth-first order with the entries of
// each directory in byte order of their names. Directories, symbolic links and other
// non-regular entries are not packed; directories are left in place (empty), their removal is
// the caller's business. An empty src_dir gives a valid archive with no entries.
//
// The archive is written beside archive_path under a temporary name and renamed over it, mode
// 0666 before the umask; files are read one at a time while it is written, never whole into
// memory. Raises kelog::Error on any failure (walking, opening or reading a file, writing the
// archive); then no archive is left and every source file is still in place.
//
// Not synchronised: two calls on one directory or archive path at a time interfere.
void toZip(const std::string& src_dir, const std::string& archive_path);

}  // namespace common

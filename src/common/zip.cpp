#include "common/zip.h"

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "kelog/error.h"
#include "sys/durable.h"
#include "sys/file.h"

namespace common {

namespace fs = std::filesystem;

namespace {

struct File {
  std::string path;   // on disk
  std::string entry;  // name inside the archive
};

// Depth-first, the entries of each directory in byte order of their names.
void Walk(const fs::path& dir, const std::string& prefix, std::vector<File>& out) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) throw kelog::Error("zip: walk " + dir.string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const auto& e : entries) {
    std::string name = e.path().filename().native();
    fs::file_status st = e.symlink_status(ec);
    if (ec) throw kelog::Error("zip: stat " + e.path().string() + ": " + ec.message());
    if (fs::is_directory(st)) {
      Walk(e.path(), prefix + name + "/", out);
    } else if (fs::is_regular_file(st)) {
      out.push_back({e.path().string(), prefix + name});
    }
  }
}

// The end-of-central-directory record of an archive without entries.
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

}  // namespace

void toZip(const std::string& src_dir, const std::string& archive_path) {
  std::vector<File> files;
  Walk(fs::path(src_dir), "", files);

  if (files.empty()) {
    // libzip writes no file at all for an archive without entries.
    try {
      sys::WriteFileDurably(archive_path, std::string_view(kEmptyZip, sizeof kEmptyZip), 0666);
    } catch (const std::exception& e) {
      throw kelog::Error(std::string("zip: ") + e.what());
    }
    return;
  }

  int code = 0;
  zip_t* za = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw kelog::Error("zip: open " + archive_path + ": " + text);
  }
  auto fail = [&](const std::string& what) {
    std::string text = what + ": " + zip_strerror(za);
    zip_discard(za);
    throw kelog::Error("zip: " + text);
  };
  for (const File& f : files) {
    // The source is opened and read only while zip_close writes the archive.
    zip_source_t* src = zip_source_file(za, f.path.c_str(), 0, 0);
    if (!src) fail("source " + f.path);
    zip_int64_t idx = zip_file_add(za, f.entry.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      zip_source_free(src);
      fail("add " + f.entry);
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0) {
      fail("compression of " + f.entry);
    }
  }
  if (zip_close(za) != 0) fail("write " + archive_path);  // za stays valid when close fails
  for (const File& f : files) {
    std::error_code ec;
    fs::remove(f.path, ec);
    if (ec) throw kelog::Error("zip: remove " + f.path + ": " + ec.message());
  }
}

}  // namespace common

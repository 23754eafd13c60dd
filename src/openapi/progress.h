// The heartbeat collector's progress mark: the `created` value (Unix milliseconds) of the
// last heartbeat it handled, kept as decimal digits without a line end in a small file (the
// file "progress" in the configuration file's directory), so that a restart resumes there.
#pragma once

#include <cstdint>
#include <string>

namespace openapi {

// The file name the collector uses, relative to the configuration file's directory.
inline constexpr char kProgressFile[] = "progress";

// Reads the mark from path. A missing file reads as 0 (a first start). Raises kelog::Error
// when the file exists but cannot be read, or holds anything but a whole decimal integer:
// reading that as 0 would send every heartbeat ever recorded again, so the caller stops.
int64_t loadProgress(const std::string& path);

// Writes the mark's decimal text to path + ".new" (created or truncated, mode 0666 before
// the umask), fsyncs it, renames it over path (the old file is never removed first) and
// fsyncs the directory. A crash at any instant leaves path holding the old mark or the new
// one. Raises kelog::Error when a step fails; path then still holds the old mark.
void saveProgress(const std::string& path, int64_t mark);

}  // namespace openapi

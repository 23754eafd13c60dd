// The heartbeat collector's progress mark: the `created` value (Unix milliseconds) of the
// last heartbeat it handled, kept as decimal digits without a line end in a small file (the
// file "progress" in the configuration file's directory), so that a restart resumes there.
#pragma once

#include <cstdint>
#include <string>

namespace service {

// The file name the collector uses, relative to the configuration file's directory.
inline constexpr char kProgressFile[] = "progress";

// Reads the mark from path. A missing file reads as 0, and so does content that is not a
// whole decimal integer. Raises kelog::Error when the file exists but cannot be read.
int64_t loadProgress(const std::string& path);

// Writes the mark's decimal text to path + ".new" (created or truncated, mode 0666 before
// the umask), closes it, removes the old file (a failure to remove is ignored) and renames
// the new file to path. Raises kelog::Error when writing, closing or renaming fails.
void saveProgress(const std::string& path, int64_t mark);

}  // namespace service

// Writes that survive a crash or a power cut at any instant: the data reaches the disk before
// the name points at it, and the name change itself reaches the disk before the caller goes
// on. Failures throw std::system_error with the path in the text.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace sys {

// fsync of the file or directory at path.
void SyncPath(const std::string& path);
// fsync of the directory holding path, so that a rename or a new entry in it is on disk.
void SyncParentDir(const std::string& path);

// Renames from over to (the old `to`, if any, is replaced in one step, never removed first),
// then syncs the directory of `to`.
void RenameDurably(const std::string& from, const std::string& to);

// Replaces the file at path whole and durably: writes data to tmp (created or truncated with
// mode before the umask), fsyncs and closes it, renames it over path and syncs the directory.
// A crash at any instant leaves path with its old content or the new one, never none or a
// mix; readers see the old or the new content, never a mix. tmp must lie in path's directory;
// an empty tmp means a fresh name path + ".tmp-" + 12 hex digits, created exclusively, so
// concurrent writers of one path never share a temporary. On a failure the old file is
// untouched and the temporary is removed.
void WriteFileDurably(const std::string& path, std::string_view data, mode_t mode = 0666,
                      const std::string& tmp = "");

// Hook of the crash tests: when the environment variable RANVEL_CRASH_AT holds exactly this
// name, the process kills itself here (SIGKILL), as kill -9 or a power cut would, with no
// clean-up of any kind. The variable is read once per process; unset, this costs a compare.
void CrashPoint(std::string_view name);

}  // namespace sys

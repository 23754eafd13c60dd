// The heartbeat collector's progress mark: the `created` value (Unix milliseconds) of the
// last heartbeat it handled, kept as decimal digits without a line end in a small file (the
// file "progress" in the configuration file's directory), so that a restart resumes there.
//
// The mark is also kept in a row of the table collector_mark, shared by every instance on
// one database: the instance that takes the collector over from another one resumes where
// that one stopped, not at its own older file mark.
#pragma once

#include <cstdint>
#include <string>

namespace sqlet {
class Operator;
}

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

// The shared mark: 0 when no instance has written one yet. Raises on database failures.
int64_t loadSharedMark(sqlet::Operator& db);

// Moves the shared mark forward to `mark`; a mark behind the stored one leaves it as it is,
// so an instance working from an older mark can never move the others back. Raises on
// database failures.
void saveSharedMark(sqlet::Operator& db, int64_t mark);

}  // namespace openapi

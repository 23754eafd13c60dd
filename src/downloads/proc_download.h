// The download packaging worker: turns the rows of download_log into ZIP archives in the
// media directory, one row at a time and oldest first, and expires packed archives after
// seven calendar days.
//
// Row states (DownloadState): 0 requested, 1 being packed (tmp_dir names the work directory), 2 packed
// (filename names the archive), 3 expired (archive deleted), 4 given up: a row that failed
// kPackAttempts passes in a row for a reason of its own, or whose type is none of 1, 2 and 3, so
// that it does not hold back the rows after it. A failure of the machine (the database, a
// full disk, a missing directory) never counts against a row: the pass is retried with
// back-off until the machine is mended.
//
// Archives are written under a temporary name (archive + kArchiveTempSuffix), synced, named
// in the row, then renamed into place; every pass first removes the temporaries no row will
// name and finishes the rename of one a row names, and the first pass after start also
// removes archives that no row names.
//
// Directories come from DownloadsSettings: work directories below download_path
// ("icam/<tmp_dir>" for type 1, "sensor/<tmp_dir>" for type 2, "camtrapdp/<tmp_dir>" for type 3,
// filled by the packing function registered for it), archives in media_path, camera
// files below dst_path. The loops keep a copy of the settings they were made with.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "downloads/downloads.h"
#include "downloads/settings.h"
#include "sys/clock.h"

namespace common {
class WorkerLoop;
}

namespace downloads {

// Cadence: a pass, then kPackInterval; a pass that finds no row first waits kPackIdle more.
inline constexpr std::chrono::milliseconds kPackInterval = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kPackIdle = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds kExpiryInterval = std::chrono::hours(24);
// Consecutive failed passes of one row before it is given up.
inline constexpr int kPackAttempts = 3;
// Appended to an archive's name while it is written.
inline constexpr char kArchiveTempSuffix[] = ".part";

// "红外相机-" (type 1), "环境传感器-" (type 2) or "CamtrapDP-" (type 3), the local time as 14 digits, ".zip":
// 红外相机-20240501083000.zip. Empty for any other type.
std::string ArchiveName(int64_t type, sys::TimePoint now);

// What the packer remembers between passes: the row the last pass worked on and how many
// passes in a row failed on it. Owned by the one packer loop; not synchronised.
struct PackerState {
  bool taken = false;   // the last pass got as far as taking a row
  std::string id;       // the row taken last
  int64_t type = 0;
  std::string tmp_dir;
  int failures = 0;     // consecutive failed passes of id
  bool swept = false;   // the media directory was swept for archives no row names
};

enum class PackOutcome { kIdle, kPacked, kGivenUp };

// One pass at clock's time: takes the oldest row of status 0 or 1 and packs it (see the file
// comment). With no such row it sleeps kPackIdle on sleeper and returns kIdle. A row of an
// unknown type gets status 4 (kGivenUp). Raises on any failure; the row then stays at status 1
// with its tmp_dir and is taken again by the next pass. Records the row taken in state.
PackOutcome DownloadPass(const DownloadsSettings& settings, const sys::Clock& clock, sys::Sleeper& sleeper,
                         PackerState& state);

// Call after a pass that raised: counts the failure against the row the pass took, and at
// kPackAttempts gives the row up (status 4, work directory removed). Returns true when it gave
// the row up. Raises on a database failure (the count is kept, so the next failure retries).
bool NoteFailedPass(const DownloadsSettings& settings, PackerState& state);

// Whether a failure raised by a pass is the machine's (database, full disk, missing
// directory) rather than the row's.
bool EnvironmentFault(const DownloadsSettings& settings, const std::exception& e);

// Removes the packer's temporaries from the media directory, except one whose archive a row
// of status 2 names while the archive is missing: that one is renamed into place. With
// archives_too, also removes archives no row names. Returns the number of files removed.
// Raises on a database failure or when the directory cannot be listed.
int SweepMedia(const DownloadsSettings& settings, bool archives_too);

// The packer loop: a pass, then kPackInterval. A failed pass counts against its row
// (NoteFailedPass) unless the machine is at fault, and is followed by a back-off of
// kPackInterval doubling to 60 s. The clock and sleeper must outlive the loop.
std::unique_ptr<common::WorkerLoop> MakePacker(const DownloadsSettings& settings, const sys::Clock& clock,
                                       sys::Sleeper& sleeper);
// MakePacker's loop while go_on().
void DownloadLoop(const DownloadsSettings& settings, const sys::Clock& clock, sys::Sleeper& sleeper,
                  const std::function<bool()>& go_on);

// The cut-off of the expiry: local wall time seven calendar days before now,
// "2024-04-24 08:30:00".
std::string ExpiryCutoff(sys::TimePoint now);

// One expiry run: writes "this is cuurnt date: <cut-off>" to out, then every row of status 2
// last changed before the cut-off gets status 3 and its archive is deleted from the media
// directory (a failure to delete is ignored). Returns the number of rows expired. Raises on a
// database failure.
int64_t ExpireDownloads(const DownloadsSettings& settings, const sys::Clock& clock, std::ostream& out);

// The expiry loop: a run, then kExpiryInterval; a failed run is followed by the loop's
// back-off. out, the clock and the sleeper must outlive it.
std::unique_ptr<common::WorkerLoop> MakeExpiry(const DownloadsSettings& settings, const sys::Clock& clock,
                                       sys::Sleeper& sleeper, std::ostream& out);
// MakeExpiry's loop while go_on().
void ExpiryLoop(const DownloadsSettings& settings, const sys::Clock& clock, sys::Sleeper& sleeper,
                std::ostream& out, const std::function<bool()>& go_on);

// Starts the packer and the expiry task on the real clock and returns.
void startDownload(const DownloadsSettings& settings);

}  // namespace downloads

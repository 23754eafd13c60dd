// Expired-resource clean-up: deletes the media file and the four file-cache copies of camera
// resources older than del_resource_ts, for the platform's own cameras (resource) and for
// partner cameras (ext_resource), and marks their rows deleted (status 1) so that each pass
// moves on to younger rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/worker.h"
#include "ingest/settings.h"
#include "sys/clock.h"

namespace ingest {

// Rows per batch, oldest first. A pass works through every expired row, batch after batch,
// with kDelBatchPause between batches so that the database and the disk serve others too.
inline constexpr int kDelBatch = 100;
inline constexpr std::chrono::milliseconds kDelBatchPause{200};
inline constexpr std::chrono::milliseconds kDelInterval = std::chrono::hours(1);

// Deletes the five files of one resource: n = the last element of id; n at its hash path below
// dst_root, and n, n+"_200x0", n+"_800x0", n+"_800x600" at n's hash path below cache_root.
// Missing or undeletable files are passed over; directories are never removed.
void delMediaFile(const std::string& id, const std::string& dst_root, const std::string& cache_root);

// One pass at clock's time with the age limit and directories of settings: for each table,
// every row of status 0 created before the cut-off (fixed at the start of the pass) loses its
// files and gets status 1, in batches of kDelBatch oldest first, with a sleep of
// kDelBatchPause after each full batch. Returns the number of rows marked. Raises on a
// database failure; the rows marked until then stay marked.
int64_t DelResourcePass(const IngestSettings& settings, const sys::Clock& clock, sys::Sleeper& sleeper);

// The worker loop: a pass, then kDelInterval; a failed pass is logged and followed by the
// shared back-off. The loop keeps a copy of settings; clock and sleeper must outlive it.
std::unique_ptr<common::WorkerLoop> MakeDelResourceLoop(const IngestSettings& settings, const sys::Clock& clock,
                                                sys::Sleeper& sleeper);

// Whether the del_resource setting switches the clean-up on: exactly "1", nothing else
// ("true", "01", " 1" included).
bool DelResourceEnabled(std::string_view setting);

// Starts the worker task on the real clock. The caller decides whether it runs at all
// (settings.del_resource).
void startDelResource(const IngestSettings& settings);

}  // namespace ingest

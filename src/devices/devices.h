// The devices subsystem: the device list, edit and export, IR camera resource browsing and
// its download requests, resource files, video cameras. Namespace devices.
//
// Owns vidcamera (states below). Of device, which the upstream service owns, it changes only
// the console-edited members of props. Reads device, ext_device, ext_device_log, resource,
// ext_resource (states in common/resource_status.h) and sync_resource (states in
// ondemand/sync_state.h). Queues camera packages through downloads (RequestDownload). May
// depend on common (paging, replies, number texts, the XLSX/KML/ZIP writers), base (pool,
// endpoints, token check, links, media paths), downloads and ondemand's state header.
#pragma once

#include <cstdint>

namespace devices {

// vidcamera.status.
enum class VidcamStatus : int64_t {
  kOffline = 0,  // as registered; nothing marks a camera online yet
  kOnline = 1,
};

constexpr int64_t ToInt(VidcamStatus s) { return static_cast<int64_t>(s); }

}  // namespace devices

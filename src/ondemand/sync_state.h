// The stored states of on-demand requests (sync_resource, sync_resource_queue) and their
// labels. Written only by the ondemand subsystem (and by ingestion through
// MarkRequestReceived); other subsystems read them with these names.
#pragma once

#include <cstdint>
#include <string>

namespace ondemand {

// Kind of request (`type` argument and sync_resource_queue.type).
enum class SyncKind : int64_t {
  kUnknown = 0,
  kHd = 1,     // HD image, "pod" order
  kVideo = 2,  // short video, "vod" order
};

// sync_resource.hd_state and video_state.
enum class SyncState : int64_t {
  kNone = 0,       // nothing requested
  kQueued = 1,     // waiting for the dispatcher
  kFetching = 2,   // order accepted upstream, file on its way
  kReceived = 3,   // the file arrived (set by ingestion through MarkRequestReceived)
  kFailed = 4,     // no file within 48 h
  kCancelled = 5,  // revoked by the user
};

// sync_resource_queue.status.
enum class QueueStatus : int64_t {
  kWaiting = 0,   // queued
  kOrdering = 1,  // being ordered, or queued again by a retry
  kAccepted = 2,  // accepted by the upstream service
};

// sync_resource_queue.order_issued.
enum class OrderIssued : int64_t {
  kUnconfirmed = 0,    // no stored order confirmed
  kStationHolds = 1,   // the base station holds the order
  kCameraTook = 2,     // recorded by the 8-hour order check
  kStationFailed = 3,  // storing the order failed
  kCameraFailed = 4,   // the camera did not take the stored order (8-hour order check)
};

constexpr int64_t ToInt(SyncKind k) { return static_cast<int64_t>(k); }
constexpr int64_t ToInt(SyncState s) { return static_cast<int64_t>(s); }
constexpr int64_t ToInt(QueueStatus s) { return static_cast<int64_t>(s); }
constexpr int64_t ToInt(OrderIssued o) { return static_cast<int64_t>(o); }

// "未知" for 0, "高清图" for 1, "小视频" for 2; "" for any other code.
std::string KindLabel(int64_t kind);
// "无资源" ... "获取失败" for 0-4; "" for 5 (cancelled) and any other code.
std::string StateLabel(int64_t state);

}  // namespace ondemand

// State codes of on-demand requests and their labels, shared by the request API, the
// dispatcher, the order check and the progress texts.
//
// sync_resource.hd_state / video_state: 0 nothing requested, 1 queued, 2 order sent and
// fetching, 3 received, 4 failed, 5 cancelled.
// sync_resource_queue.status: 0 queued, 1 being ordered, 2 accepted by the upstream service.
// sync_resource_queue.order_issued: 0 no stored order confirmed, 1 the base station holds
// it, 2 and 4 recorded by the 8-hour order check.
#pragma once

#include <cstdint>
#include <string>

namespace service {

// Kind of request (`type` argument and sync_resource_queue.type).
inline constexpr int64_t kKindHd = 1;     // HD image, "pod" order
inline constexpr int64_t kKindVideo = 2;  // short video, "vod" order

inline constexpr int64_t kStateNone = 0;
inline constexpr int64_t kStateQueued = 1;
inline constexpr int64_t kStateFetching = 2;
inline constexpr int64_t kStateReceived = 3;
inline constexpr int64_t kStateFailed = 4;
inline constexpr int64_t kStateCancelled = 5;

inline constexpr int64_t kQueueWaiting = 0;
inline constexpr int64_t kQueueOrdering = 1;
inline constexpr int64_t kQueueAccepted = 2;

// "未知" for 0, "高清图" for 1, "小视频" for 2; "" for any other code.
std::string KindLabel(int64_t kind);
// "无资源" ... "获取失败" for 0-4; "" for 5 (cancelled) and any other code.
std::string StateLabel(int64_t state);

}  // namespace service

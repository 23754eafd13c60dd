/*
 * Turns the stored kind and state codes into display labels by switching over the SyncKind and
 * SyncState values, giving "" for codes without a label.
 */
#include "ondemand/sync_state.h"

namespace ondemand {

// ToInt is constexpr, which lets each enum value serve directly as a case label.
std::string KindLabel(int64_t kind) {
  switch (kind) {
    case ToInt(SyncKind::kUnknown):
      return "未知";
    case ToInt(SyncKind::kHd):
      return "高清图";
    case ToInt(SyncKind::kVideo):
      return "小视频";
    default:
      return "";
  }
}

std::string StateLabel(int64_t state) {
  switch (state) {
    case ToInt(SyncState::kNone):
      return "无资源";
    case ToInt(SyncState::kQueued):
      return "排队中";
    case ToInt(SyncState::kFetching):
      return "获取中";
    case ToInt(SyncState::kReceived):
      return "获取完成";
    case ToInt(SyncState::kFailed):
      return "获取失败";
    default:
      return "";  // cancelled requests carry no label
  }
}

}  // namespace ondemand

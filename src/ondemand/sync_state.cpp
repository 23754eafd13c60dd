#include "ondemand/sync_state.h"

namespace service {

std::string KindLabel(int64_t kind) {
  switch (kind) {
    case 0:
      return "未知";
    case kKindHd:
      return "高清图";
    case kKindVideo:
      return "小视频";
    default:
      return "";
  }
}

std::string StateLabel(int64_t state) {
  switch (state) {
    case kStateNone:
      return "无资源";
    case kStateQueued:
      return "排队中";
    case kStateFetching:
      return "获取中";
    case kStateReceived:
      return "获取完成";
    case kStateFailed:
      return "获取失败";
    default:
      return "";  // cancelled requests carry no label
  }
}

}  // namespace service

// Questions tests ask of the log records a kelog_testing::CaptureHandler collected.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kelog/item.h"
#include "kelog/kelog_testing.h"

namespace support {

// The records whose message (the text before the attributes) contains text, in logged order.
inline std::vector<kelog::LogItem> WithMessage(kelog_testing::CaptureHandler& capture, std::string_view text) {
  std::vector<kelog::LogItem> out;
  for (const kelog::LogItem& item : capture.Items())
    if (item.Mesg.find(text) != std::string::npos) out.push_back(item);
  return out;
}

// The records as they are written (message line and attribute block) that contain every one
// of parts, in logged order; no parts: all of them.
inline std::vector<std::string> FlushedWith(kelog_testing::CaptureHandler& capture,
                                            std::initializer_list<std::string_view> parts = {}) {
  std::vector<std::string> out;
  for (const kelog::LogItem& item : capture.Items()) {
    std::string text = kelog_testing::Flushed(item);
    bool all = true;
    for (std::string_view p : parts) all = all && text.find(p) != std::string::npos;
    if (all) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace support

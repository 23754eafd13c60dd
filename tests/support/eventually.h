// Waiting for an outcome in tests that drive real threads or processes: poll a condition up to
// a limit instead of sleeping a fixed time, so a fast run stays fast and a slow machine still
// passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace support {

// Asks done() every `poll` until it answers true or `limit` has passed, then asks once more, so
// a condition met during the last pause still counts. Returns the last answer.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace support

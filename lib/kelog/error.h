// The failure type of the service. A kelog::Error remembers the call stack of the point
// where it was constructed (the raise), so that Catch can log where a failure came from.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelog {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message);
  // Stack frames of the raise point, innermost first, as "(file:line) function".
  // Frames of the logging library itself and of the C/C++ runtime are left out.
  // Resolving symbols is slow: call only when the failure is about to be logged.
  std::vector<std::string> Frames() const;

 private:
  struct Stack;
  std::shared_ptr<const Stack> stack_;  // shared so copies of the exception stay cheap
};

// Frames of the caller's own stack, in the same form; skip drops that many innermost frames.
std::vector<std::string> CurrentFrames(int skip = 0);

}  // namespace kelog

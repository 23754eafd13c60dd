// The failure type of the service. A kelog::Error remembers the call stack of the point
// where it was constructed (the raise), so that Catch can log where a failure came from.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelog {

// Marks a failure the field expects (a peer or the database unreachable): see Error(message,
// Expected).
struct Expected {
  explicit Expected() = default;
};
inline constexpr Expected kExpected{};

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message);
  // A failure that is an ordinary state of the field, not a fault of the program: the
  // upstream service or a partner unreachable, the database down. It keeps no call stack, so
  // Catch logs its record without one (the frames would be the same worker loop every time)
  // and never builds the symbol tables for it; capturing nothing also keeps it cheap when a
  // loop meets it on every back-off step.
  Error(const std::string& message, Expected);
  // Stack frames of the raise point, innermost first, as "(file:line) function".
  // Frames of the logging library itself and of the C/C++ runtime are left out.
  // Resolving symbols is slow: call only when the failure is about to be logged.
  // An expected failure has none.
  std::vector<std::string> Frames() const;
  bool IsExpected() const { return !stack_; }

 private:
  struct Stack;
  std::shared_ptr<const Stack> stack_;  // shared so copies stay cheap; null when expected
};

// Frames of the caller's own stack, in the same form; skip drops that many innermost frames.
std::vector<std::string> CurrentFrames(int skip = 0);

}  // namespace kelog

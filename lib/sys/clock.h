// Injectable time sources. Workers and caches take a Clock and a Sleeper so that
// tests drive time by hand instead of waiting for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sys {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Unix milliseconds and seconds of Now().
  int64_t NowMs() const;
  int64_t NowSec() const;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
};

// The wall clock and std::this_thread::sleep_for. Process-wide, thread-safe.
Clock& RealClock();
Sleeper& RealSleeper();

// A clock that moves only when told to. Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1714523400)));
  TimePoint Now() const override;
  void Set(TimePoint t);
  void SetMs(int64_t unix_ms);
  void Advance(std::chrono::milliseconds d);

 private:
  std::atomic<int64_t> now_ns_;
};

// A sleeper that advances a FakeClock by the requested amount and records each call,
// so a worker loop runs its passes back to back without real waiting. Thread-safe.
class FakeSleeper : public Sleeper {
 public:
  explicit FakeSleeper(FakeClock* clock) : clock_(clock) {}
  void Sleep(std::chrono::milliseconds d) override;
  std::vector<std::chrono::milliseconds> Calls() const;

 private:
  FakeClock* clock_;
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> calls_;  // guarded by mu_
};

}  // namespace sys

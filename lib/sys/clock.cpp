/*
 * Supplies the wall clock and a real sleeper as process-wide objects, plus a test pair in which
 * FakeSleeper::Sleep records each delay and advances its FakeClock by it.
 */
#include "sys/clock.h"

#include <thread>

namespace sys {

int64_t Clock::NowMs() const {
  // duration_cast truncates toward zero: 1.9 ms after the epoch gives 1, and 1.9 ms before gives
  // -1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}

int64_t Clock::NowSec() const {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

namespace {
class WallClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};
class ThreadSleeper : public Sleeper {
 public:
  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

Clock& RealClock() {
  // Built once on first use; C++ makes that initialisation thread-safe.
  static WallClock c;
  return c;
}

Sleeper& RealSleeper() {
  static ThreadSleeper s;
  return s;
}

// Nanoseconds in one atomic integer let any thread read or move the clock without a lock.
FakeClock::FakeClock(TimePoint start)
    : now_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()) {}

TimePoint FakeClock::Now() const {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(now_ns_.load())));
}

void FakeClock::Set(TimePoint t) {
  now_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void FakeClock::SetMs(int64_t unix_ms) { now_ns_ = unix_ms * 1000000; }

void FakeClock::Advance(std::chrono::milliseconds d) {
  now_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

void FakeSleeper::Sleep(std::chrono::milliseconds d) {
  {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(d);
  }
  // The clock is advanced outside the lock; with a null clock the call is only recorded.
  if (clock_) clock_->Advance(d);
}

std::vector<std::chrono::milliseconds> FakeSleeper::Calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

}  // namespace sys

// holdra: an in-memory cache of values under text keys, with an optional time to live per
// entry and a capacity bound. Neither is enforced by Set/Get: two housekeeping passes do it
// (expiry every 0.5 s, eviction every 1.5 s), so the calls stay short. Thread-safe.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sys/clock.h"

namespace holdra {

// 0 evicts the least recently used entries first; any other value the least often used.
using EvictionPolicy = uint8_t;

struct Option {
  int Capacity = 1024;  // entries above which eviction starts; below 1 means 1024
  EvictionPolicy Policy = 0;
};

class Cache {
 public:
  // Starts the housekeeping thread when start_tasks is set; clock and sleeper are borrowed
  // and must outlive the cache. Tests pass start_tasks=false and call the passes directly.
  explicit Cache(Option opts = {}, sys::Clock* clock = &sys::RealClock(), bool start_tasks = true);
  ~Cache();  // stops the housekeeping thread
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // ttl <= 0 makes the entry permanent (also for a key that had a time to live).
  void Set(const std::string& key, std::any value, std::chrono::milliseconds ttl = std::chrono::milliseconds(0));
  // Counts as a use; does not look at or extend the time to live.
  std::optional<std::any> Get(const std::string& key);
  size_t Size() const;

  // One expiry pass: drops entries whose expiry time lies before now. Skipped while no entry
  // has a time to live.
  void ExpirePass();
  // One eviction pass: drops the excess over Capacity, lowest-ranked first.
  void EvictPass();

 private:
  struct Item {
    std::any data;
    uint64_t hits = 0;
    int64_t used = 0;  // Unix ms of the last Set or Get
    std::optional<int64_t> ttl;  // Unix ms of expiry
  };
  void Run();

  Option opts_;
  sys::Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, Item> data_;  // guarded by mu_
  bool wttl_ = false;                 // guarded by mu_: some entry may carry a ttl
  bool stop_ = false;                 // guarded by mu_
  std::condition_variable cv_;
  std::thread worker_;
};

}  // namespace holdra

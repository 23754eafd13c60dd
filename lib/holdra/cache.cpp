#include "holdra/cache.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace holdra {

Cache::Cache(Option opts, sys::Clock* clock, bool start_tasks) : opts_(opts), clock_(clock) {
  if (opts_.Capacity < 1) opts_.Capacity = 1024;
  if (start_tasks) worker_ = std::thread([this] { Run(); });
}

Cache::~Cache() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Cache::Set(const std::string& key, std::any value, std::chrono::milliseconds ttl) {
  int64_t now = clock_->NowMs();
  std::lock_guard<std::mutex> l(mu_);
  Item& it = data_[key];
  it.data = std::move(value);
  it.used = now;
  it.hits++;
  if (ttl.count() > 0) {
    it.ttl = now + ttl.count();
    wttl_ = true;
  } else {
    it.ttl.reset();
  }
}

std::optional<std::any> Cache::Get(const std::string& key) {
  int64_t now = clock_->NowMs();
  std::lock_guard<std::mutex> l(mu_);
  auto f = data_.find(key);
  if (f == data_.end()) return std::nullopt;
  f->second.used = now;
  f->second.hits++;
  return f->second.data;
}

size_t Cache::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return data_.size();
}

void Cache::ExpirePass() {
  int64_t now = clock_->NowMs();
  std::lock_guard<std::mutex> l(mu_);
  if (!wttl_) return;
  bool any = false;
  for (auto i = data_.begin(); i != data_.end();) {
    if (i->second.ttl && *i->second.ttl < now) {
      i = data_.erase(i);
    } else {
      any = any || i->second.ttl.has_value();
      ++i;
    }
  }
  wttl_ = any;
}

void Cache::EvictPass() {
  std::lock_guard<std::mutex> l(mu_);
  int64_t excess = static_cast<int64_t>(data_.size()) - opts_.Capacity;
  if (excess < 1) return;
  struct Rank {
    const std::string* key;
    int64_t used;
    uint64_t hits;
  };
  std::vector<Rank> ranks;
  ranks.reserve(data_.size());
  for (const auto& [k, v] : data_) ranks.push_back({&k, v.used, v.hits});
  auto lru = [](const Rank& a, const Rank& b) {
    return std::tie(a.used, a.hits, *a.key) < std::tie(b.used, b.hits, *b.key);
  };
  auto lfu = [](const Rank& a, const Rank& b) {
    return std::tie(a.hits, a.used, *a.key) < std::tie(b.hits, b.used, *b.key);
  };
  auto cut = ranks.begin() + excess;
  if (opts_.Policy == 0) {
    std::partial_sort(ranks.begin(), cut, ranks.end(), lru);
  } else {
    std::partial_sort(ranks.begin(), cut, ranks.end(), lfu);
  }
  std::vector<std::string> victims;
  for (auto r = ranks.begin(); r != cut; ++r) victims.push_back(*r->key);
  for (const auto& k : victims) data_.erase(k);
}

void Cache::Run() {
  // Ticks every 0.5 s; every third tick also evicts (1.5 s). Real time on purpose: the
  // passes read the injected clock, tests call them directly.
  int tick = 0;
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_) {
    if (cv_.wait_for(l, std::chrono::milliseconds(500), [this] { return stop_; })) break;
    l.unlock();
    ExpirePass();
    if (++tick % 3 == 0) EvictPass();
    l.lock();
  }
}

}  // namespace holdra

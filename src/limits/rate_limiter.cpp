/*
 * Grants or refuses requests from token buckets spread over sixteen locked shards. Take hashes the
 * key to a shard, locks it, drops buckets there that no longer matter, refills the key's bucket by
 * elapsed time and then charges it. Refund runs the same path backwards. No thread works in the
 * background: refill and eviction happen only inside these calls.
 */
#include "limits/rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace tovane::limits {

RateLimiter::RateLimiter(std::int64_t per_minute, const Clock& clock, std::size_t max_buckets)
    : per_minute_(per_minute),
      capacity_(static_cast<double>(std::max<std::int64_t>(per_minute, 0))),
      per_ms_(static_cast<double>(std::max<std::int64_t>(per_minute, 0)) / 60'000.0),
      clock_(clock),
      shard_cap_(std::max<std::size_t>(1, max_buckets / kShards)) {}

RateLimiter::Shard& RateLimiter::ShardOf(std::string_view key) {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

double RateLimiter::Refilled(const Bucket& b, std::int64_t now) const {
  // Callers read the clock before they lock the shard, so another thread may already have stored a
  // later at_ms; that counts as zero elapsed time.
  const double elapsed = static_cast<double>(std::max<std::int64_t>(0, now - b.at_ms));
  return std::min(capacity_, b.tokens + elapsed * per_ms_);
}

// The least recently used buckets are at the back; those that have refilled
// completely are dropped.
void RateLimiter::DropIdle(Shard& s, std::int64_t now) {
  while (!s.lru.empty()) {
    auto it = s.buckets.find(s.lru.back());
    if (Refilled(it->second, now) < capacity_ && s.buckets.size() < shard_cap_) break;
    s.buckets.erase(it);
    s.lru.pop_back();
  }
}

RateLimiter::Decision RateLimiter::Take(std::string_view key, std::int64_t cost) {
  if (!Enabled() || cost <= 0) return {};
  const std::int64_t now = clock_.SteadyMillis();
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  DropIdle(s, now);
  auto it = s.buckets.find(key);
  double tokens = it == s.buckets.end() ? capacity_ : Refilled(it->second, now);
  const double need = std::min(static_cast<double>(cost), capacity_);
  // The small tolerance keeps rounding in the refill sum from refusing a bucket that is just full
  // enough.
  if (tokens + 1e-9 < need) {
    const double wait_ms = (need - tokens) / per_ms_;
    return {false, std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(wait_ms / 1000.0)))};
  }
  // Charges the full cost, not the capped need. At 60 per minute a cost of 150 leaves -90, and a
  // following cost of 1 waits 91 seconds.
  tokens -= static_cast<double>(cost);
  if (it == s.buckets.end()) {
    s.lru.emplace_front(key);
    it = s.buckets.emplace(std::string(key), Bucket{tokens, now, s.lru.begin()}).first;
  } else {
    s.lru.splice(s.lru.begin(), s.lru, it->second.lru);
    it->second.tokens = tokens;
    it->second.at_ms = now;
  }
  return {};
}

void RateLimiter::Refund(std::string_view key, std::int64_t cost) {
  if (!Enabled() || cost <= 0) return;
  const std::int64_t now = clock_.SteadyMillis();
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  auto it = s.buckets.find(key);
  // A missing bucket already counts as full, so there is nothing to give back.
  if (it == s.buckets.end()) return;
  it->second.tokens = std::min(capacity_, Refilled(it->second, now) + static_cast<double>(cost));
  it->second.at_ms = now;
}

std::size_t RateLimiter::Buckets() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.buckets.size();
  }
  return n;
}

}  // namespace tovane::limits

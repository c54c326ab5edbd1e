// Token buckets by key (a session, a client address). A bucket holds at most
// one minute's allowance and refills continuously at the per-minute rate, so
// a quiet client may spend a whole minute's allowance at once and then goes at
// the steady rate. A request that costs more than a full bucket (a large
// upload under the byte limit) passes when the bucket is full and leaves it in
// debt, so the next request waits until the debt is paid off.
//
// Memory is bounded: the buckets live in shards, each with a cap; a bucket
// that has refilled to the brim is the same as no bucket and is dropped, and
// when a shard is full of busy buckets the least recently used one goes.
// Safe from any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"

namespace tovane::limits {

class RateLimiter {
 public:
  struct Decision {
    bool allowed = true;
    std::int64_t retry_after_seconds = 0;  // when refused: whole seconds, at least 1
  };

  // `per_minute` <= 0 turns the limit off. `max_buckets` bounds the memory.
  // The buckets refill by `clock`'s monotonic time; it must outlive the
  // limiter.
  explicit RateLimiter(std::int64_t per_minute, const Clock& clock = Clock::System(),
                       std::size_t max_buckets = 1 << 16);

  // Takes `cost` from the bucket of `key`; a refused request takes nothing.
  Decision Take(std::string_view key, std::int64_t cost = 1);
  // Gives back what an allowed Take took (the request was refused elsewhere).
  void Refund(std::string_view key, std::int64_t cost = 1);

  bool Enabled() const { return per_minute_ > 0; }
  std::size_t Buckets() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Bucket {
    double tokens = 0;
    std::int64_t at_ms = 0;
    std::list<std::string>::iterator lru;
  };
  // Looked up by the key's view: a request's key is not copied to find its
  // bucket.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Bucket, KeyHash, std::equal_to<>> buckets;
    std::list<std::string> lru;  // most recently used first
  };

  Shard& ShardOf(std::string_view key);
  double Refilled(const Bucket& b, std::int64_t now) const;
  void DropIdle(Shard& s, std::int64_t now);

  const std::int64_t per_minute_;
  const double capacity_;
  const double per_ms_;
  const Clock& clock_;
  const std::size_t shard_cap_;
  std::array<Shard, kShards> shards_;
};

}  // namespace tovane::limits

// Token buckets with a hand-moved clock: refusal with its wait, recovery as
// time passes, debt of oversized costs, refunds and the bound on memory.
#include "limits/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.hpp"

namespace tovane::limits {
namespace {

using std::chrono::milliseconds;
using testing_support::ManualClock;

TEST(RateLimiter, RefusesPastTheAllowanceWithItsWaitAndRecoversAsTimePasses) {
  ManualClock clock;
  RateLimiter limit(6, clock);  // one token every 10 s, six at most
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(limit.Take("s").allowed) << i;
  auto refused = limit.Take("s");
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retry_after_seconds, 10);
  EXPECT_TRUE(limit.Take("other").allowed) << "keys have their own buckets";

  clock.Advance(milliseconds(4'000));
  EXPECT_EQ(limit.Take("s").retry_after_seconds, 6) << "the wait shrinks with the clock";
  clock.Advance(milliseconds(6'000));
  EXPECT_TRUE(limit.Take("s").allowed) << "one token back after 10 s";
  EXPECT_FALSE(limit.Take("s").allowed);

  clock.Advance(milliseconds(10 * 60'000));  // a long pause refills to the brim, not beyond
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(limit.Take("s").allowed) << i;
  EXPECT_FALSE(limit.Take("s").allowed);
}

TEST(RateLimiter, OversizedCostPassesOnAFullBucketThenLeavesDebt) {
  ManualClock clock;
  RateLimiter bytes(600, clock);  // 10 a second
  EXPECT_TRUE(bytes.Take("s", 1200).allowed) << "larger than a minute's allowance, bucket full";
  auto next = bytes.Take("s", 1);
  EXPECT_FALSE(next.allowed);
  EXPECT_EQ(next.retry_after_seconds, 61) << "600 of debt and one more token at 10 a second";
  clock.Advance(milliseconds(60'000));
  EXPECT_FALSE(bytes.Take("s", 1).allowed);
  clock.Advance(milliseconds(1'000));
  EXPECT_TRUE(bytes.Take("s", 1).allowed);
}

TEST(RateLimiter, RefundGivesBackAndDisabledLimitNeverRefuses) {
  ManualClock clock;
  RateLimiter limit(2, clock);
  EXPECT_TRUE(limit.Take("s").allowed);
  EXPECT_TRUE(limit.Take("s").allowed);
  EXPECT_FALSE(limit.Take("s").allowed);
  limit.Refund("s");
  EXPECT_TRUE(limit.Take("s").allowed);

  RateLimiter off(0, clock);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(off.Take("s", 1'000'000).allowed);
  EXPECT_EQ(off.Buckets(), 0u);
}

TEST(RateLimiter, MemoryStaysBoundedUnderManyKeys) {
  ManualClock clock;
  const std::size_t cap = 256;
  RateLimiter limit(5, clock, cap);
  for (int i = 0; i < 20'000; ++i) {
    limit.Take("key-" + std::to_string(i));
    if (i % 1000 == 0) clock.Advance(milliseconds(1));
  }
  EXPECT_LE(limit.Buckets(), cap);
  EXPECT_GT(limit.Buckets(), 0u);

  // Buckets that refilled completely are dropped when their shard is touched.
  clock.Advance(milliseconds(60'000));
  for (int i = 0; i < 64; ++i) limit.Take("fresh-" + std::to_string(i));
  EXPECT_LE(limit.Buckets(), 64u + 16u) << "idle buckets linger at most one per shard";
}

TEST(RateLimiter, ConcurrentTakersNeverGetMoreThanTheAllowance) {
  ManualClock clock;  // frozen: nothing refills during the run
  RateLimiter limit(100, clock);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        if (limit.Take("shared").allowed) ++allowed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 100);
}

}  // namespace
}  // namespace tovane::limits

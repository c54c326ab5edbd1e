// The work pool, unbounded and with a queue capacity: refusal when full,
// draining, and Stop() finishing what was queued.
#include "core/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tovane {
namespace {

using std::chrono::milliseconds;

// Holds the pool's threads inside a task until released.
class Gate {
 public:
  void Wait() {
    std::unique_lock lk(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lk, [&] { return open_; });
  }
  bool WaitForWaiters(int n) {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, std::chrono::seconds(5), [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(WorkPool, CapacityCountsOnlyTasksThatWaitForAThread) {
  struct Case {
    std::size_t threads, capacity;
  };
  for (const Case c : {Case{1, 0}, Case{2, 1}, Case{3, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, capacity " << c.capacity);
    // The pool goes first, so its tasks never outlive what they count.
    Gate gate;
    std::atomic<int> ran{0};
    WorkPool pool(c.threads, "pool-test", c.capacity);
    for (std::size_t i = 0; i < c.threads; ++i) {
      ASSERT_TRUE(pool.Post([&] {
        gate.Wait();
        ++ran;
      }));
    }
    ASSERT_TRUE(gate.WaitForWaiters(static_cast<int>(c.threads)));
    for (std::size_t i = 0; i < c.capacity; ++i) EXPECT_TRUE(pool.Post([&] { ++ran; }));
    EXPECT_FALSE(pool.Post([&] { ++ran; })) << "a task beyond the capacity is refused";
    gate.Open();
    EXPECT_TRUE(pool.Drain(milliseconds(5000)));
    EXPECT_EQ(ran.load(), static_cast<int>(c.threads + c.capacity));
    EXPECT_TRUE(pool.Post([&] { ++ran; })) << "room again once the threads are free";
  }
}

TEST(WorkPool, UnboundedQueueTakesEverythingAndStopFinishesIt) {
  std::atomic<int> ran{0};
  Gate gate;
  {
    WorkPool pool(1, "pool-test");
    ASSERT_TRUE(pool.Post([&] { gate.Wait(); }));
    ASSERT_TRUE(gate.WaitForWaiters(1));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(pool.Post([&] { ++ran; }));
    EXPECT_FALSE(pool.Drain(milliseconds(20))) << "a task is still running";
    gate.Open();
    pool.Stop();
    EXPECT_EQ(ran.load(), 1000) << "queued tasks finish before Stop returns";
    EXPECT_FALSE(pool.Post([&] { ++ran; }));
    EXPECT_EQ(pool.Size(), 1u);
  }
  EXPECT_EQ(ran.load(), 1000);
}

}  // namespace
}  // namespace tovane

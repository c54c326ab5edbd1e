// The work pool, unbounded and with a queue capacity: refusal when full,
// draining, Stop() finishing what was queued, and threads that start with
// the work and end when idle.
#include "core/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tovane {
namespace {

using std::chrono::milliseconds;

// Holds the pool's threads inside a task until released.
class Gate {
 public:
  // Counts arrivals and never counts down, so WaitForWaiters tells how many tasks have ever
  // reached the gate. Both kinds of waiter share one condition variable, hence notify_all: a
  // single wake could go to a task instead of the test.
  void Wait() {
    std::unique_lock lk(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lk, [&] { return open_; });
  }
  bool WaitForWaiters(int n) {
    std::unique_lock lk(mu_);
    // The time limit turns a task that never starts into a failed assertion instead of a hang.
    return changed_.wait_for(lk, std::chrono::seconds(5), [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    // Stays open for good, so tasks that reach the gate later pass straight through.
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
    // Every thread must be held in a task before the queue is filled, so that the posts below can
    // only wait. With 2 threads and capacity 1, two tasks are held, one queues, the fourth is
    // refused, and ran ends at 3.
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
    // Must come before Stop, which waits for the queued tasks; they sit behind the one held at the
    // gate.
    gate.Open();
    pool.Stop();
    EXPECT_EQ(ran.load(), 1000) << "queued tasks finish before Stop returns";
    EXPECT_FALSE(pool.Post([&] { ++ran; }));
    // Size still gives the configured number after the pool has stopped.
    EXPECT_EQ(pool.Size(), 1u);
  }
  EXPECT_EQ(ran.load(), 1000);
}

TEST(WorkPool, ThreadsStartWithTheWorkAtMostTheSizeAndEndWhenIdle) {
  Gate gate;
  std::atomic<int> ran{0};
  // No capacity limit, and threads end after 50 ms without work.
  WorkPool pool(3, "pool-test", std::nullopt, milliseconds(50));
  EXPECT_EQ(pool.Threads(), 0u) << "an idle pool holds no thread";
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      gate.Wait();
      ++ran;
    }));
  }
  // With five tasks and three threads, two stay queued until the gate opens.
  ASSERT_TRUE(gate.WaitForWaiters(3)) << "three tasks run at once";
  EXPECT_EQ(pool.Threads(), 3u) << "never more threads than the pool's size";
  gate.Open();
  ASSERT_TRUE(pool.Drain(milliseconds(5000)));
  EXPECT_EQ(ran.load(), 5);
  // Idle past the limit, the threads end; new work starts one again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls, as the moment a thread ends is not fixed; the deadline bounds the wait.
  while (pool.Threads() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(pool.Threads(), 0u);
  ASSERT_TRUE(pool.Post([&] { ++ran; }));
  ASSERT_TRUE(pool.Drain(milliseconds(5000)));
  EXPECT_EQ(ran.load(), 6);
  // The one thread started for this task may or may not have ended by now, so 0 and 1 are both
  // right.
  EXPECT_LE(pool.Threads(), 1u);
}

}  // namespace
}  // namespace tovane

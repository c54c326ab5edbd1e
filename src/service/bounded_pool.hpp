// BoundedPool: a fixed set of threads with a bounded queue, for the service's
// own background work (staff notifications, file uploads). TryPost() never
// waits: when every thread is busy and the queue is full it refuses the task,
// and the caller chooses what to do (drop a notification, run an upload on
// its own thread). Drain() waits, within a time limit, until nothing is queued
// or running; Stop() lets queued tasks finish and joins the threads, after
// which TryPost() refuses everything. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovane::service {

class BoundedPool {
 public:
  BoundedPool(std::size_t threads, std::size_t queue_capacity, std::string name);
  ~BoundedPool();
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // Queues `task`; false when the queue is full or the pool is stopping.
  bool TryPost(std::function<void()> task);
  // True when the pool became idle (nothing queued, nothing running) in time.
  bool Drain(std::chrono::milliseconds limit);
  void Stop();

 private:
  void Run();

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tovane::service

// A fixed pool of threads for blocking work (SQLite, libmongoc, libcurl, disk),
// so that the I/O threads never block, and for background work. Post() queues
// a task; tasks run in FIFO order on any of the threads. Safe from any thread.
//
// Without a capacity the queue is unbounded. With one, a task waits in the
// queue only while every thread is busy, and at most `capacity` of them wait:
// Post() never blocks, it refuses the task and the caller chooses what to do
// (drop a notification, run an upload on its own thread).
//
// Drain() waits, within a time limit, until nothing is queued or running.
// Stop() lets queued tasks finish and joins the threads; tasks posted after
// Stop() are refused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovane {

class WorkPool {
 public:
  explicit WorkPool(std::size_t threads, std::string name = "work", std::optional<std::size_t> capacity = std::nullopt);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `task`; false when the pool is stopping or its queue is full.
  bool Post(std::function<void()> task);
  // True when the pool became idle (nothing queued, nothing running) in time.
  bool Drain(std::chrono::milliseconds limit);
  void Stop();
  // The number of threads the pool was started with.
  std::size_t Size() const { return size_; }

 private:
  void Run();

  const std::size_t size_;
  const std::optional<std::size_t> capacity_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tovane

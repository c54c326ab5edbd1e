// A bounded pool of threads for blocking work (SQLite, libmongoc, libcurl,
// disk), so that the I/O threads never block, and for background work.
// Post() queues a task; tasks run in FIFO order on any of the threads. Safe
// from any thread.
//
// The threads are started when work arrives, at most `threads` of them, and
// one that found nothing to do for `idle_limit` ends: an idle server holds
// no pool thread, a busy one at most the pool's size, whatever the number of
// clients.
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
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovane {

class WorkPool {
 public:
  static constexpr std::chrono::milliseconds kIdleLimit{30000};

  explicit WorkPool(std::size_t threads, std::string name = "work", std::optional<std::size_t> capacity = std::nullopt,
                    std::chrono::milliseconds idle_limit = kIdleLimit);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `task`; false when the pool is stopping or its queue is full.
  bool Post(std::function<void()> task);
  // True when the pool became idle (nothing queued, nothing running) in time.
  bool Drain(std::chrono::milliseconds limit);
  void Stop();
  // The most threads the pool runs at once.
  std::size_t Size() const { return size_; }
  // The threads it runs now.
  std::size_t Threads();

 private:
  void Run(std::list<std::thread>::iterator self);
  // Joins the threads that ended for idleness; called without mu_.
  void JoinEnded(std::vector<std::thread> ended);

  const std::size_t size_;
  const std::optional<std::size_t> capacity_;
  const std::string name_;
  const std::chrono::milliseconds idle_limit_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;  // tasks being run
  std::size_t waiting_ = 0;  // threads waiting for a task
  bool stopping_ = false;
  std::list<std::thread> threads_;  // started and not yet joined
  std::vector<std::thread> ended_;  // ended for idleness, to be joined
};

}  // namespace tovane

// A fixed pool of threads for blocking work (SQLite, libmongoc, libcurl, disk),
// so that the I/O threads never block. Post() queues a task; tasks run in FIFO
// order on any of the threads. Safe from any thread. Stop() lets queued tasks
// finish and joins the threads; tasks posted after Stop() are dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovane {

class WorkPool {
 public:
  explicit WorkPool(std::size_t threads, std::string name = "work");
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `task`; returns false when the pool is stopping.
  bool Post(std::function<void()> task);
  void Stop();
  std::size_t Size() const { return threads_.size(); }

 private:
  void Run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tovane

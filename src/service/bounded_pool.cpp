/*
 * Runs posted tasks on a fixed set of threads, oldest first, and refuses those that exceed the
 * queue's room. One mutex guards the queue, the running count and the stop flag; after Stop the
 * threads still empty the queue.
 */
#include "service/bounded_pool.hpp"

#include <pthread.h>

namespace tovane::service {

BoundedPool::BoundedPool(std::size_t threads, std::size_t queue_capacity, std::string name)
    : capacity_(queue_capacity) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { Run(); });
    // Linux rejects a thread name longer than 15 characters.
    pthread_setname_np(threads_.back().native_handle(), name.substr(0, 15).c_str());
  }
}

BoundedPool::~BoundedPool() { Stop(); }

bool BoundedPool::TryPost(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    // A task waits in the queue only while every thread is busy.
    std::size_t idle = threads_.size() > running_ ? threads_.size() - running_ : 0;
    // With 4 threads, 1 running and capacity 2, idle is 3, so up to 5 tasks may be queued.
    if (queue_.size() >= capacity_ + idle) return false;
    queue_.push_back(std::move(task));
  }
  work_cv_.notify_one();
  return true;
}

bool BoundedPool::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, limit, [&] { return queue_.empty() && running_ == 0; });
}

void BoundedPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // A second Stop finds no threads left to join.
    threads.swap(threads_);
  }
  work_cv_.notify_all();
  for (auto& t : threads) {
    // A task that calls Stop cannot join its own thread.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

void BoundedPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the lock that popped the task, so Drain cannot see an idle pool in between.
      ++running_;
    }
    task();
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    idle_cv_.notify_all();
  }
}

}  // namespace tovane::service

#include "core/work_pool.hpp"

#include <pthread.h>

namespace tovane {

WorkPool::WorkPool(std::size_t threads, std::string name, std::optional<std::size_t> capacity,
                   std::chrono::milliseconds idle_limit)
    : size_(threads == 0 ? 1 : threads), capacity_(capacity), name_(name.substr(0, 15)), idle_limit_(idle_limit) {}

WorkPool::~WorkPool() { Stop(); }

bool WorkPool::Post(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (capacity_) {
      const std::size_t idle = size_ > running_ ? size_ - running_ : 0;
      if (queue_.size() >= *capacity_ + idle) return false;
    }
    queue_.push_back(std::move(task));
    ended.swap(ended_);
    // A thread for the task when no waiting one is left for it.
    if (waiting_ < queue_.size() && threads_.size() < size_) {
      threads_.emplace_back();
      auto self = std::prev(threads_.end());
      *self = std::thread([this, self] { Run(self); });
      pthread_setname_np(self->native_handle(), name_.c_str());
    }
  }
  work_cv_.notify_one();
  JoinEnded(std::move(ended));
  return true;
}

bool WorkPool::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, limit, [&] { return queue_.empty() && running_ == 0; });
}

std::size_t WorkPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkPool::Stop() {
  std::list<std::thread> threads;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    ended.swap(ended_);
  }
  work_cv_.notify_all();
  for (auto& t : threads) {
    // A task that stops its own pool cannot join its own thread.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  JoinEnded(std::move(ended));
}

void WorkPool::JoinEnded(std::vector<std::thread> ended) {
  for (auto& t : ended) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

void WorkPool::Run(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    const bool woken = work_cv_.wait_for(lock, idle_limit_, [&] { return stopping_ || !queue_.empty(); });
    --waiting_;
    if (!woken) {
      // Idle for the limit: this thread ends; the next one that posts or
      // stops joins it. Stop() may have taken the list already.
      if (!stopping_) {
        ended_.push_back(std::move(*self));
        threads_.erase(self);
      }
      return;
    }
    if (queue_.empty()) return;  // stopping and drained
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    --running_;
    idle_cv_.notify_all();
  }
}

}  // namespace tovane

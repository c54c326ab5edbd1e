// BoundedPool: the service's name for a WorkPool with a queue capacity, for
// its own background work (staff notifications, file uploads). TryPost()
// never waits: when every thread is busy and the queue is full it refuses the
// task. See core/work_pool.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "core/work_pool.hpp"

namespace tovane::service {

class BoundedPool {
 public:
  BoundedPool(std::size_t threads, std::size_t queue_capacity, std::string name)
      : pool_(threads, std::move(name), queue_capacity) {}

  bool TryPost(std::function<void()> task) { return pool_.Post(std::move(task)); }
  bool Drain(std::chrono::milliseconds limit) { return pool_.Drain(limit); }
  void Stop() { pool_.Stop(); }

 private:
  WorkPool pool_;
};

}  // namespace tovane::service

// Waiting on a condition with a time limit, instead of sleeping a guess.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tovane::testing_support {

// Polls `done` until it holds or `limit` passes; says whether it held.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                      std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace tovane::testing_support

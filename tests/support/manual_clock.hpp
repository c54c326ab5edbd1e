// A clock that moves only when the test says so. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>

#include "core/clock.hpp"

namespace tovane::testing_support {

// Keeps a wall time and a steady time as two atomic tick counts, which stand still until Advance
// adds to both. Readers rebuild a time point from the count. The steady count starts at zero,
// whatever start is given for the wall time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start =
                           std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)))
      : wall_(start.time_since_epoch().count()) {}

  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(wall_.load()));
  }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(steady_.load()));
  }

  // Moves both clocks forward by `d`.
  template <class Rep, class Period>
  void Advance(std::chrono::duration<Rep, Period> d) {
    // Each clock has its own tick length, so `d` is converted separately; with nanosecond ticks, 2
    // s adds 2'000'000'000.
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
  }

 private:
  std::atomic<std::chrono::system_clock::rep> wall_;
  std::atomic<std::chrono::steady_clock::rep> steady_{0};
};

}  // namespace tovane::testing_support

// The clocks of the process, behind one seam: components that measure time
// take a `const Clock&` (the system's by default), so tests move time by
// hand instead of sleeping (tests/support/manual_clock.hpp).
#pragma once

#include <chrono>
#include <cstdint>

namespace tovane {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for what is stored or shown.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Monotonic time, for durations, deadlines and rates.
  virtual std::chrono::steady_clock::time_point Steady() const = 0;

  std::int64_t UnixMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  }
  std::int64_t UnixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
  std::int64_t SteadyMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady().time_since_epoch()).count();
  }

  // The system's clocks; one object for the whole process.
  static const Clock& System();
};

}  // namespace tovane

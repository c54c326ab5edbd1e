/*
 * Reads time straight from the standard library's system and steady clocks, through one stateless
 * object handed out by reference.
 */
#include "core/clock.hpp"

namespace tovane {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& Clock::System() {
  // Built on the first call, and only once even when threads race, so static initializers in other
  // files may call this too.
  static const SystemClock clock;
  return clock;
}

}  // namespace tovane

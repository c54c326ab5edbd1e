// The clocks of the limits: a monotonic one in milliseconds for the token
// buckets and the wall clock in Unix seconds for the stored request keys.
// Both are injectable, so tests move time without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tovane::limits {

using Clock = std::function<std::int64_t()>;

inline std::int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
inline std::int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace tovane::limits

/*
 * Hides or escapes sensitive values for diagnostic lines according to one process-wide flag, which
 * starts out false, so values show until it is set.
 */
#include "eventlog/privacy.hpp"

#include <atomic>

namespace tovane::eventlog {

namespace {
std::atomic<bool> private_mode{false};
}  // namespace

// Relaxed order is enough because the flag publishes no other data.
void SetPrivateDiagnostics(bool on) { private_mode.store(on, std::memory_order_relaxed); }
bool PrivateDiagnostics() { return private_mode.load(std::memory_order_relaxed); }

std::string Private(std::string_view value) {
  std::string out;
  AppendPrivate(out, value);
  return out;
}

void AppendPrivate(std::string& out, std::string_view value) {
  if (PrivateDiagnostics()) {
    out.append(kHidden);
  } else {
    text::AppendEscapedControls(out, value);
  }
}

}  // namespace tovane::eventlog

#include "eventlog/privacy.hpp"

#include <atomic>

namespace tovane::eventlog {

namespace {
std::atomic<bool> private_mode{false};
}  // namespace

void SetPrivateDiagnostics(bool on) { private_mode.store(on, std::memory_order_relaxed); }
bool PrivateDiagnostics() { return private_mode.load(std::memory_order_relaxed); }

std::string Private(std::string_view value) {
  if (PrivateDiagnostics()) return std::string(kHidden);
  return EscapeControls(value);
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

}  // namespace tovane::eventlog

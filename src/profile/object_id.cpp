/*
 * Builds ids from the clock, the process bytes and the counter, and reads the creation second back
 * out of such a text. NewObjectId calls ProcessRandom before it takes a count, because after a
 * fork that call also restarts the counter. Both pieces of state are function-local statics, made
 * at first use and shared by all threads.
 */
#include "profile/object_id.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>

#include "core/clock.hpp"

namespace tovane::profile {

namespace {

struct ProcessBytes {
  std::mutex mu;
  pid_t pid = -1;
  std::array<std::uint8_t, 5> random{};
};

ProcessBytes& Process() {
  static ProcessBytes p;
  return p;
}

std::uint32_t RandomWord() {
  std::random_device rd;
  return static_cast<std::uint32_t>(rd());
}

std::atomic<std::uint32_t>& Counter() {
  static std::atomic<std::uint32_t> counter{RandomWord()};
  return counter;
}

// The five per-process bytes, drawn again when the process id changed.
std::array<std::uint8_t, 5> ProcessRandom() {
  ProcessBytes& p = Process();
  pid_t now = ::getpid();
  std::lock_guard lk(p.mu);
  if (p.pid != now) {
    std::uint32_t a = RandomWord();
    std::uint32_t b = RandomWord();
    p.random = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a >> 16),
                static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(b)};
    // A pid of -1 marks the first draw, when the counter has its own random start already. A
    // forked child would otherwise count on from the value it inherited from its parent.
    if (p.pid != -1) Counter().store(RandomWord());
    p.pid = now;
  }
  return p.random;
}

constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string NewObjectId() {
  std::array<std::uint8_t, 12> b{};
  auto secs = static_cast<std::uint32_t>(Clock::System().UnixSeconds());
  b[0] = static_cast<std::uint8_t>(secs >> 24);
  b[1] = static_cast<std::uint8_t>(secs >> 16);
  b[2] = static_cast<std::uint8_t>(secs >> 8);
  b[3] = static_cast<std::uint8_t>(secs);
  auto rnd = ProcessRandom();
  for (std::size_t i = 0; i < rnd.size(); ++i) b[4 + i] = rnd[i];
  // The mask keeps three bytes, so the count after 0xFFFFFF is 0 again. Relaxed order is enough:
  // no other data is published through the counter.
  std::uint32_t n = Counter().fetch_add(1, std::memory_order_relaxed) & 0xFFFFFFu;
  b[9] = static_cast<std::uint8_t>(n >> 16);
  b[10] = static_cast<std::uint8_t>(n >> 8);
  b[11] = static_cast<std::uint8_t>(n);
  std::string out(24, '0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 0xF];
  }
  return out;
}

bool IsObjectIdHex(std::string_view id) {
  if (id.size() != 24) return false;
  for (char c : id)
    if (HexValue(c) < 0) return false;
  return true;
}

std::optional<std::int64_t> ObjectIdSeconds(std::string_view id) {
  if (!IsObjectIdHex(id)) return std::nullopt;
  std::int64_t secs = 0;
  // Two digits make a byte, so the first eight hold the seconds, highest byte first: "0000003c"
  // gives 60.
  for (std::size_t i = 0; i < 8; ++i) secs = secs * 16 + HexValue(id[i]);
  return secs;
}

}  // namespace tovane::profile

// Identifiers of tickets, messages, sessions and stored objects: 20
// characters of "0123456789abcdefghijklmnopqrstuv" over 12 time-ordered
// bytes (Unix seconds, host, process, counter). Thread-safe: one atomic.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tovane::model {

std::string NewID();

// The 12 bytes behind an identifier of NewID, split into their parts.
struct IdParts {
  std::uint32_t seconds = 0;             // bytes 0-3: Unix seconds
  std::array<std::uint8_t, 3> host{};    // bytes 4-6: host identifier
  std::uint16_t process = 0;             // bytes 7-8: process part
  std::uint32_t counter = 0;             // bytes 9-11: 24-bit counter
  std::array<std::uint8_t, 12> bytes{};  // all twelve, in order
};
// Reads an identifier back; refuses any text NewID cannot have made.
Result<IdParts> ParseID(std::string_view id);

}  // namespace tovane::model

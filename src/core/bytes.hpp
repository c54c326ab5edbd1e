// A source of bytes: fills up to `len` bytes into `buf`, returns how many were
// read (0 at the end) or an error. Uploads hand their parts to the blob store
// through it, so neither side sees the other's types.
#pragma once

#include <cstddef>
#include <functional>

#include "core/result.hpp"

namespace tovane {

using ByteReader = std::function<Result<std::size_t>(char* buf, std::size_t len)>;

}  // namespace tovane

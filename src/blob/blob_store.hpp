// BlobStore: the attachment store's port ("pair" bucket on S3, or a folder on
// disk). Blocking; call from the work pool. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/bytes.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace tovane::dal {

// A source of the bytes of one object.
using Reader = ByteReader;

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // Stores exactly `size` bytes from `reader` under `filename`, replacing any
  // object of that name; a short reader is an error and stores nothing.
  virtual Status PutFile(const Context& ctx, const std::string& filename, const Reader& reader,
                         std::int64_t size) = 0;
  // Removes one object; removing a missing object succeeds.
  virtual Status DeleteFile(const Context& ctx, const std::string& id) = 0;
};

inline constexpr const char* kBucket = "pair";

}  // namespace tovane::dal

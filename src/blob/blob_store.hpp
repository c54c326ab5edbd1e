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

// An object opened for reading (BlobStore::OpenFile).
struct BlobReader {
  std::int64_t size = 0;
  Reader read;
};

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // Stores exactly `size` bytes from `reader` under `filename`, replacing any
  // object of that name; a short reader is an error and stores nothing.
  virtual Status PutFile(const Context& ctx, const std::string& filename, const Reader& reader,
                         std::int64_t size) = 0;
  // Removes one object; removing a missing object succeeds.
  virtual Status DeleteFile(const Context& ctx, const std::string& id) = 0;

  // Opens a stored object for reading: its size and a reader that gives its
  // bytes from the first on, a piece at a time, so an object of any size is
  // read in bounded memory. A missing object is ErrorKind::kNotFound. The
  // reader keeps what it needs, may outlive this call (not the store) and is
  // used by one thread at a time; `ctx` ends the reading too. Stores that
  // cannot read answer ErrorKind::kUnavailable.
  virtual Result<BlobReader> OpenFile(const Context& ctx, const std::string& name);
};

inline constexpr const char* kBucket = "pair";

}  // namespace tovane::dal

// BlobStore: the attachment store's port ("pair" bucket on S3, or a folder on
// disk). Blocking; call from the work pool. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace tovane::dal {

// An object opened for reading (BlobStore::OpenFile).
struct BlobReader {
  std::int64_t size = 0;
  ByteReader read;
};

// One stored object and the time it was last written.
struct StoredObject {
  std::string name;
  std::chrono::system_clock::time_point modified;
};

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // Stores exactly `size` bytes from `reader` under `filename`, replacing any
  // object of that name; a short reader is an error and stores nothing.
  virtual Status PutFile(const Context& ctx, const std::string& filename, const ByteReader& reader,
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

  // Every stored object with the time it was last written, in no particular
  // order (the store's own partial files left out). A store that cannot
  // list says so with an error (this default).
  virtual Result<std::vector<StoredObject>> ListFiles(const Context& ctx) {
    (void)ctx;
    return Error("this blob store cannot list its objects");
  }
};

inline constexpr const char* kBucket = "pair";

}  // namespace tovane::dal

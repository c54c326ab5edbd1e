// BlobStore: the attachment store's port ("pair" bucket on S3, or a folder on
// disk). Blocking; call from the work pool. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"

namespace tovane::dal {

// A source of bytes: fills up to `len` bytes into `buf`, returns how many were
// read (0 at the end) or an error.
using Reader = std::function<Result<std::size_t>(char* buf, std::size_t len)>;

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
  virtual Status PutFile(const Context& ctx, const std::string& filename, const Reader& reader,
                         std::int64_t size) = 0;
  // Removes one object; removing a missing object succeeds.
  virtual Status DeleteFile(const Context& ctx, const std::string& id) = 0;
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

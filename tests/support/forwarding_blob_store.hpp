// A blob store that hands every call on to another one, the reading and the
// listing included. A test double derives from it and overrides only the
// calls it watches or makes fail; the rest reach the real store unchanged.
#pragma once

#include <string>
#include <vector>

#include "blob/blob_store.hpp"

namespace tovane::testing_support {

class ForwardingBlobStore : public dal::BlobStore {
 public:
  explicit ForwardingBlobStore(dal::BlobStore& next) : next_(next) {}

  Status PutFile(const Context& ctx, const std::string& filename, const ByteReader& reader,
                 std::int64_t size) override {
    return next_.PutFile(ctx, filename, reader, size);
  }
  Status DeleteFile(const Context& ctx, const std::string& id) override { return next_.DeleteFile(ctx, id); }
  Result<dal::BlobReader> OpenFile(const Context& ctx, const std::string& name) override {
    return next_.OpenFile(ctx, name);
  }
  Result<std::vector<dal::StoredObject>> ListFiles(const Context& ctx) override { return next_.ListFiles(ctx); }

 private:
  dal::BlobStore& next_;
};

}  // namespace tovane::testing_support

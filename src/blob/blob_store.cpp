/*
 * Gives stores without read support an OpenFile that answers kUnavailable.
 */
#include "blob/blob_store.hpp"

namespace tovane::dal {

Result<BlobReader> BlobStore::OpenFile(const Context&, const std::string& name) {
  return Error(ErrorKind::kUnavailable, "this store cannot read " + name);
}

}  // namespace tovane::dal

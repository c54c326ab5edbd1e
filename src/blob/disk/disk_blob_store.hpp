// DiskBlobStore: the embedded deployment's attachment store, one file per
// object in a folder (normally $TQ_DATA_DIR/files).
//
// PutFile streams the content into a temporary file of the same folder,
// fsyncs it and renames it over the object's name, then fsyncs the folder:
// a reader of the folder sees the old object or the whole new one, never a
// part, and a crash leaves at most a temporary file, which the next Open()
// removes. Object names must be one plain path component: "", ".", "..",
// names with '/', NUL or another control character, names longer than 255
// bytes and names that start with the temporary prefix are refused.
//
// Each successful PutFile prints one upload-result line on standard output:
// "{pair <name> <md5 of the content> <size> <path>}".
//
// Blocking (call from the work pool); safe for concurrent use: distinct
// names do not interact, and concurrent puts of one name end with one of the
// contents whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "blob/blob_store.hpp"
#include "core/result.hpp"

namespace tovane::dal {

class DiskBlobStore final : public BlobStore {
 public:
  // Creates `dir` (and its parents) when missing and clears temporary files
  // left by an earlier run.
  static Result<std::unique_ptr<DiskBlobStore>> Open(std::string dir);

  Status PutFile(const Context& ctx, const std::string& filename, const ByteReader& reader, std::int64_t size) override;
  Status DeleteFile(const Context& ctx, const std::string& id) override;
  // Reads the object's file with plain reads of the caller's buffer size; an
  // object replaced while it is read keeps giving the content it had when it
  // was opened.
  Result<BlobReader> OpenFile(const Context& ctx, const std::string& name) override;
  // The folder's objects with their files' modification times.
  Result<std::vector<StoredObject>> ListFiles(const Context& ctx) override;

  const std::string& Dir() const { return dir_; }
  // The path of an object (whether or not it exists), or an error for an
  // unsafe name.
  Result<std::string> PathOf(std::string_view name) const;

  // The prefix of the store's temporary files inside `dir`.
  static constexpr std::string_view kTempPrefix = ".tovane-partial-";

 private:
  explicit DiskBlobStore(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// Whether `name` is one plain path component that the store accepts.
Status CheckObjectName(std::string_view name);

}  // namespace tovane::dal

// S3BlobStore: the cluster deployment's attachment store, the bucket "pair"
// of an S3-compatible object store (MinIO, Swift's s3api, AWS).
//
// Every request is signed with AWS Signature Version 4 (libcurl's
// CURLOPT_AWS_SIGV4, service "s3") from static credentials, optionally with a
// session token (x-amz-security-token); URLs are path-style
// (scheme://endpoint/bucket/key, the key percent-encoded). Bodies are
// streamed from the caller's ByteReader and never held whole in memory; objects
// above `multipart_threshold` go up as a multipart upload of `part_size`
// pieces (aborted again on failure).
//
// Errors come back as values: the request, the HTTP status and the store's
// error Code and Message from its XML body, or libcurl's transport error.
// The secret key and the session token never appear in an error or a log.
// Each successful PutFile prints one upload-result line on standard output:
// "{pair <key> <etag> <size>}" (with " version=<id>" when the store keeps
// versions).
//
// Blocking: call from the work pool. Safe for concurrent use: the store is
// immutable after Open/New and each thread keeps its own libcurl handle (and
// so its own connection cache).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "blob/blob_store.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "eventlog/logger.hpp"

namespace tovane::dal {

struct S3Options {
  std::string endpoint;  // host and port, no scheme
  std::string access_key;
  std::string secret_key;
  std::string token;    // session token; "" = none
  bool secure = false;  // https instead of http
  std::string bucket = kBucket;
  std::string region = "us-east-1";
  std::int64_t multipart_threshold = 64 << 20;  // larger objects: multipart upload
  std::int64_t part_size = 16 << 20;            // at least 5 MiB for S3
  std::int64_t read_window = 1 << 20;           // bytes per ranged GET of a read (at most 1 MiB)
  int list_page = 1000;                         // keys per listing request (max-keys)
};

class S3BlobStore final : public BlobStore {
 public:
  // The store on bucket "pair": checks that the bucket exists (HEAD) and
  // creates it when the store answers 404 (no region body, no object lock).
  static Result<std::unique_ptr<S3BlobStore>> New(const Context& ctx, eventlog::Logger logger, std::string endpoint,
                                                  std::string accessKey, std::string secretKey, std::string token,
                                                  bool secure);
  // The same with every setting open (other bucket, region, part sizes).
  static Result<std::unique_ptr<S3BlobStore>> Open(const Context& ctx, eventlog::Logger logger, S3Options options);

  Status PutFile(const Context& ctx, const std::string& filename, const ByteReader& reader, std::int64_t size) override;
  // DELETE; 200, 204 and 404 are all success.
  Status DeleteFile(const Context& ctx, const std::string& id) override;
  // HEAD for the size (404: kNotFound), then ranged GETs of `read_window`
  // bytes each as the reader asks for them: at most one window is held.
  Result<BlobReader> OpenFile(const Context& ctx, const std::string& name) override;
  // ListObjectsV2 over the whole bucket, page after page.
  Result<std::vector<StoredObject>> ListFiles(const Context& ctx) override;

  const S3Options& Options() const { return opt_; }

  // The store's error document: <Error><Code>..</Code><Message>..</Message>.
  struct ErrorDocument {
    std::string code;
    std::string message;
  };
  static ErrorDocument ParseErrorDocument(const std::string& xml);
  // Percent-encodes an object key for the URL path (all but A-Z a-z 0-9 - . _ ~).
  static std::string EncodeKey(const std::string& key);

 private:
  struct Call;
  struct Response;
  S3BlobStore(eventlog::Logger log, S3Options opt) : log_(std::move(log)), opt_(std::move(opt)) {}

  Result<Response> Perform(const Context& ctx, const Call& call) const;
  Status EnsureBucket(const Context& ctx) const;
  Result<std::string> ReadRange(const Context& ctx, const std::string& key, std::int64_t offset,
                                std::int64_t length) const;
  Result<std::string> PutSingle(const Context& ctx, const std::string& key, const ByteReader& reader,
                                std::int64_t size) const;
  Result<std::string> PutMultipart(const Context& ctx, const std::string& key, const ByteReader& reader,
                                   std::int64_t size) const;
  std::string Url(const std::string& key, const std::string& query) const;
  std::string Scrub(std::string text) const;
  Error HttpError(const std::string& what, const Response& r) const;

  eventlog::Logger log_;  // module "minio"
  S3Options opt_;
};

}  // namespace tovane::dal

// The request-key store in the embedded database file: table
// idempotency_keys, one of the file's tables in its one schema list
// (embedded/schema.hpp), on a connection of its own. One connection behind a
// mutex; claims run in an IMMEDIATE transaction, so they are atomic across
// processes too.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "limits/idempotency_store.hpp"

namespace tovane::embedded {
class Connection;
}

namespace tovane::limits {

class SqliteIdempotencyStore final : public IdempotencyStore {
 public:
  // Opens (creating when missing) the database file and brings its schema up
  // to date; a file newer than this build is refused.
  static Result<std::unique_ptr<SqliteIdempotencyStore>> Open(const std::string& path, bool durable = true);
  ~SqliteIdempotencyStore() override;

  Result<Claim> ClaimKey(const std::string& scope, const std::string& key, const std::string& fingerprint,
                         std::int64_t now) override;
  Status Complete(const std::string& scope, const std::string& key, const StoredAnswer& answer) override;
  Status Release(const std::string& scope, const std::string& key) override;
  Result<std::int64_t> Sweep(std::int64_t now) override;

 private:
  explicit SqliteIdempotencyStore(std::unique_ptr<embedded::Connection> c);
  Result<Claim> ClaimLocked(const std::string& scope, const std::string& key, const std::string& fingerprint,
                            std::int64_t now);
  std::mutex mu_;
  std::unique_ptr<embedded::Connection> db_;
};

}  // namespace tovane::limits

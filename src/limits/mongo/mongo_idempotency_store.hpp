// The request-key store in the cluster database: collection
// "idempotency_keys", one document per (session, key) with _id {s, k}, the
// fingerprint, the claim time created_at (a date, with a TTL index that lets
// the server drop keys after their lifetime) and, once answered, the answer.
// A claim is an insert (the unique _id decides between concurrent claims); a
// stale entry is taken over by an update conditional on the claim time it was
// read with. Safe from any number of threads (a client pool).
#pragma once

#include <memory>
#include <string>

#include "limits/idempotency_store.hpp"

namespace tovane::mongo {
class ClientPool;
}

namespace tovane::limits {

inline constexpr const char* kKeyCollection = "idempotency_keys";

class MongoIdempotencyStore final : public IdempotencyStore {
 public:
  // Connects to `uri` and makes sure the TTL index exists.
  static Result<std::unique_ptr<MongoIdempotencyStore>> Open(const std::string& uri, const std::string& database);
  ~MongoIdempotencyStore() override;

  Result<Claim> ClaimKey(const std::string& scope, const std::string& key, const std::string& fingerprint,
                         std::int64_t now) override;
  Status Complete(const std::string& scope, const std::string& key, const StoredAnswer& answer) override;
  Status Release(const std::string& scope, const std::string& key) override;
  Result<std::int64_t> Sweep(std::int64_t now) override;

 private:
  MongoIdempotencyStore(std::unique_ptr<mongo::ClientPool> pool, std::string database);
  std::unique_ptr<mongo::ClientPool> pool_;
  std::string database_;
};

}  // namespace tovane::limits

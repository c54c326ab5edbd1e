// The store of request keys (Idempotency-Key) and the answers they got.
//
// A key belongs to a scope (the session): the same key in two sessions is two
// keys. The first request with a key claims it; its answer is then kept for
// kKeyLifetimeSeconds, so a retry with the same key and the same request gets
// that answer again without running the operation. A claim is atomic in the
// store, so of two concurrent requests with one key only one runs.
//
// A claim whose answer never came (the process died while running it) is
// taken over after kClaimLeaseSeconds. Entries past their lifetime count as
// absent and are removed by Sweep.
// Adapters are safe from any number of threads; their calls block (run them
// on the work pool).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace tovane::limits {

inline constexpr std::int64_t kKeyLifetimeSeconds = 24 * 60 * 60;
inline constexpr std::int64_t kClaimLeaseSeconds = 120;

struct StoredAnswer {
  int status = 200;
  std::string content_type;  // "" when the answer had none
  std::string body;
  bool operator==(const StoredAnswer&) const = default;
};

enum class ClaimOutcome {
  kClaimed,     // the caller runs the request, then Complete or Release
  kAnswered,    // the same request was answered: `answer`
  kInProgress,  // the same request is running now
  kMismatch,    // the key was used for another request
};

struct Claim {
  ClaimOutcome outcome = ClaimOutcome::kClaimed;
  StoredAnswer answer;  // kAnswered only
};

// What a store holds for one key.
struct KeyRecord {
  std::string fingerprint;
  std::int64_t created = 0;  // Unix seconds of the claim
  std::optional<StoredAnswer> answer;
};

// How an existing record answers a new claim with `fingerprint` at `now`;
// nullopt when the record is stale (expired, or an abandoned claim) and the
// new request may take the key over.
std::optional<Claim> Judge(const KeyRecord& existing, const std::string& fingerprint, std::int64_t now);

class IdempotencyStore {
 public:
  virtual ~IdempotencyStore() = default;
  // Claims (scope, key) for a request with `fingerprint` at `now` (Unix seconds).
  virtual Result<Claim> ClaimKey(const std::string& scope, const std::string& key, const std::string& fingerprint,
                                 std::int64_t now) = 0;
  // Stores the answer of a claimed key.
  virtual Status Complete(const std::string& scope, const std::string& key, const StoredAnswer& answer) = 0;
  // Gives up a claim that has no answer (the request failed in a way worth
  // retrying), so the next request with the key runs again.
  virtual Status Release(const std::string& scope, const std::string& key) = 0;
  // Removes the entries claimed before now - kKeyLifetimeSeconds; how many.
  virtual Result<std::int64_t> Sweep(std::int64_t now) = 0;
};

}  // namespace tovane::limits

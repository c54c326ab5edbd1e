/*
 * Decides from a stored record and the current time whether a new claim is replayed, held off,
 * rejected or free to take over.
 */
#include "limits/idempotency_store.hpp"

namespace tovane::limits {

std::optional<Claim> Judge(const KeyRecord& existing, const std::string& fingerprint, std::int64_t now) {
  if (existing.created <= now - kKeyLifetimeSeconds) return std::nullopt;
  // An unanswered claim made at 1000 is stale from 1120 on.
  if (!existing.answer && existing.created <= now - kClaimLeaseSeconds) return std::nullopt;
  if (existing.fingerprint != fingerprint) return Claim{ClaimOutcome::kMismatch, {}};
  if (!existing.answer) return Claim{ClaimOutcome::kInProgress, {}};
  return Claim{ClaimOutcome::kAnswered, *existing.answer};
}

}  // namespace tovane::limits

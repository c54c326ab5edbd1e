// The session token: the claims record JwtAdapter, its HS256 compact form
// (Encode / Decode), the millisecond clock (Timestamp) and the 20-character
// time-ordered identifier (NewID). The signing key comes from JWT_SECRET and is
// fixed once at start (SetSessionKey); there is no built-in key.
// Thread-safe: claims are plain per-request values; NewID uses one atomic.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace tovane::jwt {

// The registered claims of RFC 7519; each is written into a token only when
// set (non-empty text, non-zero number). Times are seconds since the epoch.
struct RegisteredClaims {
  std::string aud;
  std::int64_t exp = 0;
  std::string jti;
  std::int64_t iat = 0;
  std::string iss;
  std::int64_t nbf = 0;
  std::string sub;

  // Per-claim checks; an unset claim passes unless `required`. Texts are
  // compared in constant time; `now` is in seconds since the epoch.
  bool VerifyAudience(std::string_view want, bool required) const;
  bool VerifyIssuer(std::string_view want, bool required) const;
  bool VerifyExpiresAt(std::int64_t now, bool required) const;  // now <= exp
  bool VerifyIssuedAt(std::int64_t now, bool required) const;   // now >= iat
  bool VerifyNotBefore(std::int64_t now, bool required) const;  // now >= nbf

  bool operator==(const RegisteredClaims&) const = default;
};

struct JwtAdapter {
  std::string ID;
  std::string Session;
  std::string User;
  std::uint8_t Tariff = 0;
  std::int64_t Created = 0;
  std::int64_t LastSeen = 0;
  RegisteredClaims Registered;

  void Init();
  void SetSessionID(std::string id);
  void SetUserID(std::string id) { User = std::move(id); }
  void SetTariff(std::uint8_t level) { Tariff = level; }
  const std::string& GetSessionID() const { return Session; }
  const std::string& GetUserID() const { return User; }
  std::uint8_t GetTariff() const { return Tariff; }

  // The HS256 compact token for these claims, signed with the session key.
  Result<std::string> Encode() const;
  // The same token without a copy: a view of the text this thread remembers
  // of its last signing, valid until the thread's next Encode or EncodeView.
  Result<std::string_view> EncodeView() const;
  // The registered time claims against `clock`'s wall time (exp, iat, nbf).
  Status Valid(const Clock& clock = Clock::System()) const;

  bool operator==(const JwtAdapter&) const = default;
};

// Reads and verifies a token; every refusal is an error value. Accepts HS256,
// HS384 and HS512 signatures; any other known algorithm is refused with
// "unexpected signing method: <alg>". The time claims are checked against
// `clock`'s wall time. Each thread remembers the last tokens it verified
// (by their full bytes, under the current key), so a token sent again costs
// its time checks only.
Result<JwtAdapter> Decode(std::string_view token, const Clock& clock = Clock::System());

// Sets the session key (the bytes of JWT_SECRET). Called once at start; an
// empty key counts as none. Without a key Encode and Decode fail.
void SetSessionKey(std::string key);
bool HasSessionKey();

// Milliseconds since the Unix epoch on `clock`.
std::int64_t Timestamp(const Clock& clock = Clock::System());

// The context key under which the request's claims are found, as
// std::shared_ptr<JwtAdapter>.
inline constexpr const char* kContextKey = "Authorization";

// The request's session claims from `ctx`, or null when it holds none.
inline std::shared_ptr<JwtAdapter> SessionOf(const Context& ctx) {
  const auto* claims = ctx.ValueAs<std::shared_ptr<JwtAdapter>>(kContextKey);
  return claims ? *claims : nullptr;
}

}  // namespace tovane::jwt

// Two middleware of the request pipeline, installed after the session
// middleware (they need the session):
//
// RateLimits: token buckets per session and per client address (see
// rate_limiter.hpp and client_address.hpp) for posting messages, creating
// tickets and uploading bytes. A request over a limit is answered 429 "too
// many requests" with Retry-After (seconds) and does not run; a request that
// is answered with an error (>= 400) stored nothing and is given back to the
// buckets, so only what is stored counts. Staff members
// are never held by these visitor limits. The address buckets allow
// kAddressFactor times the session rate, since many visitors may share one
// address (an office, a mobile carrier).
//
// RequestKeys: a POST with an Idempotency-Key header runs at most once per
// session and key (see idempotency_store.hpp): a retry with the same request
// gets the first answer (status, Content-Type and body) with the header
// Idempotent-Replayed: true; the same key with another request is answered
// 422; while the first request still runs, 409 with Retry-After. Answers of
// 5xx and 429 are not kept (the key is released, so the retry runs again),
// nor are answers over max_answer_bytes. A key is 1-255 printable ASCII
// characters; another one is answered 400.
//
// Both copy their options when they wrap a handler; the store and the pool
// must outlive the handlers. Safe for any number of concurrent requests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/work_pool.hpp"
#include "http/handler.hpp"
#include "limits/client_address.hpp"
#include "limits/idempotency_store.hpp"

namespace tovane::limits {

inline constexpr std::int64_t kAddressFactor = 10;

struct RateSettings {
  std::int64_t send_per_minute = 60;                   // messages a session may post
  std::int64_t create_per_minute = 30;                 // tickets a session may create
  std::int64_t upload_bytes_per_minute = 256ll << 20;  // bytes a session may upload
};

// True when the signed-in user is staff; blocking (runs on the work pool),
// called only for a signed-in caller that a limit would refuse.
using StaffCheck = std::function<bool(const Context& ctx, const std::string& user)>;

struct RateLimitOptions {
  RateSettings rates;
  TrustedProxies proxies;
  std::vector<std::string> send_paths = {"/support/send"};
  std::vector<std::string> create_paths = {"/support/create"};
  std::vector<std::string> upload_paths = {"/support/sendFiles", "/support/sendSC"};
  StaffCheck is_staff;                // none: nobody is exempt
  WorkPool* pool = nullptr;           // where is_staff runs (required with is_staff)
  const Clock* clock = nullptr;       // the buckets' time; none: Clock::System()
  std::size_t max_buckets = 1 << 16;  // per limit and kind of key
};
http::Middleware RateLimits(RateLimitOptions options);

// The upload byte limit applied from the headers alone, before the body is
// read: an upload route's body sink asks when the headers are in, and the
// declared Content-Length is taken from the session's and the address's
// buckets there, so a body over the allowance is refused unread and never
// spooled. The sink leaves the verdict in the request's context under
// kUploadChargeKey; the middleware then answers the refusal (429 with
// Retry-After), or takes nothing more and gives the bytes back when the
// answer is an error.
struct UploadCharge {
  std::int64_t retry_after = 0;  // > 0: refused; the seconds to wait
  // With retry_after: refused unless the signed-in user is staff, which
  // StaffOf tells (blocking: the sink asks on its pool, before the first
  // byte is kept). A verdict still marked so reaches the middleware only for
  // an empty body; it then applies the limit itself.
  bool unless_staff = false;
  bool charged = false;  // `cost` was taken from these buckets
  std::int64_t cost = 0;
  std::string session, address;
};
inline constexpr const char* kUploadChargeKey = "tovane.limits.upload-charge";
// Non-blocking. `ctx` carries the session read from the headers. Neither
// charges nor refuses (a default UploadCharge) when the request is no upload
// the limit covers or declares no Content-Length (chunked: the middleware
// charges it after the body).
using UploadPrecheck = std::function<UploadCharge(const http::Request& headers, const Context& ctx)>;
// Whether the session in `ctx` is a staff member's (blocking).
using StaffOf = std::function<bool(const Context& ctx)>;

struct RateLimitStage {
  http::Middleware middleware;
  UploadPrecheck upload_precheck;  // on the middleware's buckets
  StaffOf staff_of;                // false for everyone without a staff check
};
RateLimitStage RateLimitsWithPrecheck(RateLimitOptions options);

struct RequestKeyOptions {
  IdempotencyStore* store = nullptr;  // required
  WorkPool* pool = nullptr;           // required: the store's calls block
  const Clock* clock = nullptr;       // claims' wall time; none: Clock::System()
  std::size_t max_answer_bytes = 1 << 20;
  std::int64_t sweep_every_seconds = 60 * 60;  // expired keys are removed this often
};
http::Middleware RequestKeys(RequestKeyOptions options);

// The request's fingerprint: SHA-256 (hex) over the method, the path, the
// query and the body, or for an upload over its form (values, and each file's
// field, name, type, size and content). A form file that cannot be read
// makes the fingerprint fail.
Result<std::string> Fingerprint(const http::Request& r);

}  // namespace tovane::limits

/*
 * Wraps HTTP handlers in two coroutine stages, one that charges token buckets and one that answers
 * repeated keyed POSTs from a store. A rate-limited request picks its bucket pair by path,
 * normally pays before the handler runs and is refunded if the handler throws or answers 400 or
 * above. An upload may already have been charged from its headers; that verdict travels in the
 * request context, and both steps draw on the same buckets. A keyed request is fingerprinted and
 * claimed, then runs against a recording writer, and its claim is completed or released before
 * control returns.
 */
#include "limits/guards.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>

#include "http/blocking.hpp"
#include "jwt/jwt.hpp"
#include "limits/rate_limiter.hpp"

namespace tovane::limits {

namespace asio = boost::asio;

namespace {

void TooMany(http::ResponseWriter& w, std::int64_t retry_after, std::string_view message) {
  // At least 1, so a client is never told to retry after zero seconds.
  w.Header().Set("Retry-After", std::to_string(std::max<std::int64_t>(1, retry_after)));
  http::Error(w, message, 429);
}

bool Listed(const std::vector<std::string>& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// ---- rate limits -------------------------------------------------------------

// A limit by session and by client address.
struct Pair {
  RateLimiter by_session;
  RateLimiter by_address;
  // A rate of 60 gives each address 600; a rate of zero or less gives the address side 0 rather
  // than a negative limit.
  Pair(std::int64_t per_minute, const Clock& clock, std::size_t max_buckets)
      : by_session(per_minute, clock, max_buckets),
        by_address(per_minute > 0 ? per_minute * kAddressFactor : 0, clock, max_buckets) {}

  // Takes `cost` from both buckets, or from neither; the wait when refused.
  std::int64_t Take(const std::string& session, const std::string& address, std::int64_t cost) {
    // Without a session only the address is charged, so the default Decision has to count as
    // allowed for the call to get past the next check.
    RateLimiter::Decision s{};
    if (!session.empty()) s = by_session.Take(session, cost);
    if (!s.allowed) return s.retry_after_seconds;
    RateLimiter::Decision a = by_address.Take(address, cost);
    if (a.allowed) return 0;
    // The session paid first, so it gets its cost back when the address refuses; otherwise a
    // refused request would still drain the session's bucket.
    if (!session.empty()) by_session.Refund(session, cost);
    return a.retry_after_seconds;
  }
  void Refund(const std::string& session, const std::string& address, std::int64_t cost) {
    if (!session.empty()) by_session.Refund(session, cost);
    by_address.Refund(address, cost);
  }
};

struct Limits {
  RateLimitOptions options;
  Pair send, create, upload;
  explicit Limits(const RateLimitOptions& o)
      : options(o),
        send(o.rates.send_per_minute, *o.clock, o.max_buckets),
        create(o.rates.create_per_minute, *o.clock, o.max_buckets),
        upload(o.rates.upload_bytes_per_minute, *o.clock, o.max_buckets) {}
};

struct RateStage {
  http::Handler next;
  std::shared_ptr<Limits> limits;
};

// Gives a length only when the whole header is a non-negative number: "12abc" stops after 2 of 5
// characters and yields nullopt, as do "-1" and a value too large for stoll, which throws.
std::optional<std::int64_t> DeclaredLength(const http::Request& r) {
  if (auto length = r.headers.Get("Content-Length")) {
    try {
      std::size_t used = 0;
      long long n = std::stoll(*length, &used);
      if (used == length->size() && n >= 0) return n;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// The declared length wins; the parts are added up only without one. An empty body with the form
// value a=bcd and one file of 100 bytes costs 1 + 3 + 100 = 104.
std::int64_t UploadBytes(const http::Request& r) {
  if (auto n = DeclaredLength(r)) return *n;
  std::int64_t n = static_cast<std::int64_t>(r.body.size());
  if (r.form) {
    for (const auto& [k, v] : r.form->values) n += static_cast<std::int64_t>(k.size() + v.size());
    for (const auto& [field, files] : r.form->files)
      for (const auto& f : files) n += f.size;
  }
  return n;
}

// Runs the rest of the chain; a refused request stored nothing, so it does
// not count against the limit: neither one answered with an error nor one
// whose admission refusal is thrown for the recovery middleware to answer.
asio::awaitable<void> NextRefundingRefusals(const http::Handler& next, http::ResponseWriter& w, http::Request& r,
                                            Pair& limit, const std::string& session, const std::string& address,
                                            std::int64_t cost) {
  try {
    co_await next(w, r);
  } catch (...) {
    limit.Refund(session, address, cost);
    throw;
  }
  // A handler that wrote nothing leaves a status below 400, so its charge stays.
  if (w.StatusCode() >= 400) limit.Refund(session, address, cost);
}

// Holds the stage by value, so the buckets and options referenced below stay alive while the
// coroutine is suspended.
asio::awaitable<void> ServeRate(std::shared_ptr<const RateStage> st, http::ResponseWriter& w, http::Request& r) {
  Limits& l = *st->limits;
  const RateLimitOptions& o = l.options;
  Pair* limit = nullptr;
  std::int64_t cost = 1;
  if (Listed(o.send_paths, r.path)) {
    limit = &l.send;
  } else if (Listed(o.create_paths, r.path)) {
    limit = &l.create;
  } else if (Listed(o.upload_paths, r.path)) {
    limit = &l.upload;
    cost = UploadBytes(r);
  }
  // Unlisted paths and GET or OPTIONS requests pass without being charged.
  if (!limit || r.method == "GET" || r.method == "OPTIONS") {
    co_await st->next(w, r);
    co_return;
  }
  if (limit == &l.upload) {
    const std::any* verdict = r.ctx.Value(kUploadChargeKey);
    const UploadCharge* charge = verdict ? std::any_cast<UploadCharge>(verdict) : nullptr;
    // A refusal marked unless_staff is not answered here: it falls through to the ordinary Take
    // below, where the staff check can still let the request pass.
    if (charge && charge->retry_after > 0 && !charge->unless_staff) {
      TooMany(w, charge->retry_after, "too many requests");
      co_return;
    }
    // The headers already paid, so nothing more is taken. The refund uses the session, address and
    // cost recorded in the verdict, which keeps it equal to what was taken.
    if (charge && charge->charged) {
      co_await NextRefundingRefusals(st->next, w, r, *limit, charge->session, charge->address, charge->cost);
      co_return;
    }
  }
  auto claims = jwt::SessionOf(r.ctx);
  const std::string session = claims ? claims->Session : std::string();
  const std::string address = o.proxies.ClientAddress(r.client.ip, r.headers.Values("X-Forwarded-For"));
  const std::int64_t wait = limit->Take(session, address, cost);
  if (wait > 0) {
    // Staff status is looked up only after a refusal, so requests within the limit never pay for
    // the blocking check.
    bool staff = false;
    if (claims && !claims->User.empty() && o.is_staff && o.pool) {
      const StaffCheck& check = o.is_staff;
      Context ctx = r.ctx;
      std::string user = claims->User;
      // The context and user are copied into the task; the check itself can be a reference because
      // this frame keeps the options alive until the task is done.
      staff = co_await http::RunBlocking(*o.pool, [&check, ctx, user] { return check(ctx, user); });
    }
    if (!staff) {
      TooMany(w, wait, "too many requests");
      co_return;
    }
    // Take left both buckets as they were, so a staff request runs without the refunding wrapper;
    // a refund here would hand back tokens that were never taken.
    co_await st->next(w, r);
    co_return;
  }
  co_await NextRefundingRefusals(st->next, w, r, *limit, session, address, cost);
}

// ---- request keys ----------------------------------------------------------------

// Forwards everything to the real writer and keeps a copy of the answer.
class RecordingWriter final : public http::ResponseWriter {
 public:
  RecordingWriter(http::ResponseWriter& inner, std::size_t limit) : inner_(inner), limit_(limit) {}
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    // Read just before the status goes out, because that is the last moment the handler's
    // Content-Type can still reach the client.
    if (!inner_.StatusSent()) content_type_ = inner_.Header().GetOr("Content-Type");
    inner_.WriteHeader(status);
  }
  Status Write(std::string_view data) override {
    if (!inner_.StatusSent()) content_type_ = inner_.Header().GetOr("Content-Type");
    if (body_.size() + data.size() <= limit_) {
      body_.append(data);
    } else {
      // A chunk that does not fit is left out of the copy but still sent. The flag stays set, so a
      // later small chunk that fits cannot make the incomplete copy look whole.
      overflow_ = true;
    }
    return inner_.Write(data);
  }
  bool StatusSent() const override { return inner_.StatusSent(); }
  int StatusCode() const override { return inner_.StatusCode(); }

  // Client errors are kept too: a 404 is replayed to a retry, while a 429 or 503 lets the retry
  // run again.
  bool Keepable() const {
    const int status = Answer().status;
    return !overflow_ && status < 500 && status != 429;
  }
  StoredAnswer Answer() const {
    // Status 0 means the handler never set one; it is stored as 200.
    const int status = inner_.StatusCode() == 0 ? 200 : inner_.StatusCode();
    return StoredAnswer{status, content_type_, body_};
  }

 private:
  http::ResponseWriter& inner_;
  std::size_t limit_;
  std::string content_type_;
  std::string body_;
  bool overflow_ = false;
};

struct KeyStage {
  http::Handler next;
  RequestKeyOptions options;
  std::shared_ptr<std::atomic<std::int64_t>> next_sweep;  // shared by every route
};

bool ValidKey(std::string_view key) {
  if (key.empty() || key.size() > 255) return false;
  // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
  // 0x7e).
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The compare-exchange lets one request per interval post the sweep; others that saw the same due
// time lose and return. The due time starts at 0, so the first keyed request sweeps: at now =
// 10000 with the default 3600 the next is due at 13600.
void MaybeSweep(const std::shared_ptr<KeyStage>& st, std::int64_t now) {
  std::int64_t due = st->next_sweep->load();
  if (now < due || !st->next_sweep->compare_exchange_strong(due, now + st->options.sweep_every_seconds)) return;
  IdempotencyStore* store = st->options.store;
  st->options.pool->Post([store, now] { (void)store->Sweep(now); });
}

asio::awaitable<void> ServeKeys(std::shared_ptr<KeyStage> st, http::ResponseWriter& w, http::Request& r) {
  auto header = r.headers.Get("Idempotency-Key");
  auto claims = jwt::SessionOf(r.ctx);
  // Anything but a POST with both a key and a session runs unguarded, since the session is the
  // scope that keeps one caller's keys apart from another's.
  if (r.method != "POST" || !header || !claims || claims->Session.empty()) {
    co_await st->next(w, r);
    co_return;
  }
  if (!ValidKey(*header)) {
    http::Error(w, "invalid Idempotency-Key", 400);
    co_return;
  }
  const RequestKeyOptions& o = st->options;
  IdempotencyStore* store = o.store;
  const std::string scope = claims->Session;
  const std::string key = *header;
  const std::int64_t now = o.clock->UnixSeconds();
  MaybeSweep(st, now);

  // Fingerprinting may read uploaded files and the claim blocks, so both run on the pool.
  // Capturing r by reference works because this coroutine waits for the result.
  auto claim = co_await http::RunBlocking(*o.pool, [store, &r, scope, key, now]() -> Result<Claim> {
    auto fingerprint = Fingerprint(r);
    if (!fingerprint) return fingerprint.error();
    return store->ClaimKey(scope, key, *fingerprint, now);
  });
  // A failed fingerprint or store call refuses the request instead of running it unprotected, as a
  // repeat could then go unnoticed.
  if (!claim) {
    w.Header().Set("Retry-After", "1");
    http::Error(w, "Idempotency-Key cannot be checked now", 503);
    co_return;
  }
  switch (claim->outcome) {
    case ClaimOutcome::kAnswered: {
      const StoredAnswer& a = claim->answer;
      if (!a.content_type.empty()) w.Header().Set("Content-Type", a.content_type);
      w.Header().Set("Idempotent-Replayed", "true");
      // The headers must be set before this call, which sends the status.
      w.WriteHeader(a.status);
      if (!a.body.empty()) (void)w.Write(a.body);
      co_return;
    }
    case ClaimOutcome::kInProgress:
      w.Header().Set("Retry-After", "1");
      http::Error(w, "a request with this Idempotency-Key is in progress", 409);
      co_return;
    case ClaimOutcome::kMismatch:
      http::Error(w, "Idempotency-Key was used for another request", 422);
      co_return;
    case ClaimOutcome::kClaimed:
      break;
  }

  RecordingWriter rec(w, o.max_answer_bytes);
  // C++ does not allow co_await inside a catch handler, so the exception is held here and rethrown
  // once the claim is settled.
  std::exception_ptr fault;
  try {
    co_await st->next(rec, r);
  } catch (...) {
    fault = std::current_exception();
  }
  // A fault is answered by the recovery middleware further out: not kept.
  const bool keep = !fault && rec.Keepable();
  StoredAnswer answer = rec.Answer();
  co_await http::RunBlocking(*o.pool, [store, scope, key, keep, answer = std::move(answer)] {
    Status st = keep ? store->Complete(scope, key, answer) : store->Release(scope, key);
    // If the answer could not be stored, the claim is dropped so a retry need not wait for the
    // lease to run out.
    if (!st && keep) (void)store->Release(scope, key);
  });
  if (fault) std::rethrow_exception(fault);
}

// ---- fingerprints ------------------------------------------------------------------

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 unavailable");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  // Copies would free the same context twice.
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  // Length-prefixed, so that field boundaries count.
  void Field(std::string_view s) {
    // "ab" then "c" feeds 2:ab1:c, while "a" then "bc" feeds 1:a2:bc, so the two cannot be
    // confused.
    const std::string n = std::to_string(s.size()) + ":";
    Raw(n);
    Raw(s);
  }
  void Raw(std::string_view s) { EVP_DigestUpdate(ctx_, s.data(), s.size()); }
  // Finishes the digest, so it must be the last call on the object. Each byte gives two digits,
  // 0xaf becoming "af", for 64 characters in all.
  std::string Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += kHex[d[i] >> 4];
      out += kHex[d[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

Result<std::string> Fingerprint(const http::Request& r) {
  Sha256 h;
  h.Field(r.method);
  h.Field(r.path);
  h.Field(r.raw_query);
  h.Field(r.body);
  if (r.form) {
    for (const auto& [k, v] : r.form->values) {
      h.Field(k);
      h.Field(v);
    }
    for (const auto& [field, files] : r.form->files) {
      h.Field(field);
      for (const FormFile& f : files) {
        h.Field(f.filename);
        h.Field(f.content_type);
        // The size goes in ahead of the content, which is fed raw in chunks and has no length
        // prefix of its own.
        h.Field(std::to_string(f.size));
        auto reader = f.Open();
        if (!reader) return reader.error();
        char buf[64 * 1024];
        for (;;) {
          auto n = (*reader)(buf, sizeof buf);
          if (!n) return n.error();
          if (*n == 0) break;
          h.Raw(std::string_view(buf, *n));
        }
      }
    }
  }
  return h.Hex();
}

RateLimitStage RateLimitsWithPrecheck(RateLimitOptions options) {
  if (options.is_staff && !options.pool) throw std::invalid_argument("RateLimits: a staff check needs a work pool");
  // Must come before Limits is built, because its constructor dereferences the clock.
  if (!options.clock) options.clock = &Clock::System();
  // One set of buckets for every route the middleware wraps.
  auto limits = std::make_shared<Limits>(options);
  RateLimitStage stage;
  stage.middleware = [limits](http::Handler next) -> http::Handler {
    if (!next) throw std::invalid_argument("RateLimits: next handler is empty");
    auto st = std::make_shared<const RateStage>(RateStage{std::move(next), limits});
    return [st](http::ResponseWriter& w, http::Request& r) { return ServeRate(st, w, r); };
  };
  stage.upload_precheck = [limits](const http::Request& r, const Context& ctx) -> UploadCharge {
    const RateLimitOptions& o = limits->options;
    if (!Listed(o.upload_paths, r.path) || r.method == "GET" || r.method == "OPTIONS") return {};
    auto cost = DeclaredLength(r);
    // Without a usable length nothing is decided here, and the middleware charges the upload once
    // it has arrived.
    if (!cost) return {};
    auto claims = jwt::SessionOf(ctx);
    UploadCharge charge;
    charge.cost = *cost;
    charge.session = claims ? claims->Session : std::string();
    charge.address = o.proxies.ClientAddress(r.client.ip, r.headers.Values("X-Forwarded-For"));
    const std::int64_t wait = limits->upload.Take(charge.session, charge.address, charge.cost);
    if (wait <= 0) {
      charge.charged = true;
      return charge;
    }
    charge.retry_after = wait;
    // The staff check blocks, so it is not called here; the flag only records that it could
    // overturn the refusal.
    charge.unless_staff = claims && !claims->User.empty() && o.is_staff;
    return charge;
  };
  stage.staff_of = [limits](const Context& ctx) {
    const RateLimitOptions& o = limits->options;
    auto claims = jwt::SessionOf(ctx);
    return claims && !claims->User.empty() && o.is_staff && o.is_staff(ctx, claims->User);
  };
  return stage;
}

// With no precheck in use there is no verdict in the context, and uploads are charged by the
// middleware alone.
http::Middleware RateLimits(RateLimitOptions options) { return RateLimitsWithPrecheck(std::move(options)).middleware; }

http::Middleware RequestKeys(RequestKeyOptions options) {
  if (!options.store || !options.pool) throw std::invalid_argument("RequestKeys: a store and a work pool are needed");
  if (!options.clock) options.clock = &Clock::System();
  // Created outside the returned lambda, so all wrapped routes share one sweep schedule.
  auto next_sweep = std::make_shared<std::atomic<std::int64_t>>(0);
  return [options, next_sweep](http::Handler next) -> http::Handler {
    if (!next) throw std::invalid_argument("RequestKeys: next handler is empty");
    auto st = std::make_shared<KeyStage>();
    st->next = std::move(next);
    st->options = options;
    st->next_sweep = next_sweep;
    return [st](http::ResponseWriter& w, http::Request& r) { return ServeKeys(st, w, r); };
  };
}

}  // namespace tovane::limits

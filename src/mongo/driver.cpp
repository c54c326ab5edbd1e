/*
 * Wraps the MongoDB C driver: building BSON documents, lending pooled clients, walking cursors,
 * and turning driver failures and BSON values into the program's own types. ClientPool counts the
 * clients it has lent under a mutex, and a PooledClient returns its client on destruction, which
 * wakes one waiter. Creating a pool initializes the driver first. Commands and decoders report
 * failures as Result or Status values, while a malformed document literal throws.
 */
#include "mongo/driver.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/clock.hpp"
#include "core/lines.hpp"

namespace tovane::mongo {

namespace {
// The driver's own log: warnings and worse become diagnostic lines (their
// control characters escaped); its chatter (connection attempts, monitoring)
// is dropped.
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  // Lower levels are more severe in the driver's enumeration, so a greater value means less than a
  // warning.
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  std::string line = "mongoc ";
  line += mongoc_log_level_str(level);
  line += ": ";
  line += domain ? domain : "";
  line += ": ";
  line += message ? message : "";
  lines::Write(line);
}
}  // namespace

void InitDriver() {
  static std::once_flag once;
  // The handler is installed before initialization so that messages from mongoc_init itself pass
  // through it. Later calls do nothing, and concurrent ones wait for the first to finish.
  std::call_once(once, [] {
    mongoc_log_set_handler(DriverLog, nullptr);
    mongoc_init();
  });
}

// ---------------------------------------------------------------- Doc

Doc Doc::CopyOf(const bson_t* src) {
  // A null source yields an empty document.
  Doc d;
  if (src) {
    // bson_copy_to expects an uninitialized target, so the empty document made by the constructor
    // is released first.
    bson_destroy(&d.b_);
    bson_copy_to(src, &d.b_);
  }
  return d;
}

Doc Doc::FromJson(std::string_view json) {
  Doc d;
  bson_error_t err;
  bson_destroy(&d.b_);
  if (!bson_init_from_json(&d.b_, json.data(), static_cast<ssize_t>(json.size()), &err)) {
    // Gives `d` a valid document again before the throw, because its destructor runs during
    // unwinding. The exception type marks a mistake in the program's own literal, not a runtime
    // condition.
    bson_init(&d.b_);
    throw std::logic_error("bad BSON literal: " + std::string(err.message));
  }
  return d;
}

Doc::Doc(Doc&& o) noexcept {
  bson_init(&b_);
  bson_steal(&b_, &o.b_);
  // Stealing leaves the source unusable; this makes it an empty document that can be destroyed or
  // filled again.
  bson_init(&o.b_);
}

Doc& Doc::operator=(Doc&& o) noexcept {
  // Without this check a self-move would destroy the document and then steal from it.
  if (this != &o) {
    bson_destroy(&b_);
    bson_steal(&b_, &o.b_);
    bson_init(&o.b_);
  }
  return *this;
}

std::string Doc::RelaxedJson() const {
  std::size_t len = 0;
  char* s = bson_as_relaxed_extended_json(&b_, &len);
  // A document that cannot be converted is shown as empty rather than reported as an error.
  if (!s) return "{}";
  std::string out(s, len);
  bson_free(s);
  return out;
}

namespace {
// Keys are passed with their length, so a string_view need not end in a zero byte.
int KeyLen(std::string_view key) { return static_cast<int>(key.size()); }
}  // namespace

Doc& Doc::Str(std::string_view key, std::string_view value) {
  bson_append_utf8(&b_, key.data(), KeyLen(key), value.data(), static_cast<int>(value.size()));
  return *this;
}

Doc& Doc::Int32(std::string_view key, std::int32_t value) {
  bson_append_int32(&b_, key.data(), KeyLen(key), value);
  return *this;
}

Doc& Doc::Int64(std::string_view key, std::int64_t value) {
  bson_append_int64(&b_, key.data(), KeyLen(key), value);
  return *this;
}

// Picks the smaller type that holds the value: 5 is stored as int32, 3'000'000'000 as int64.
// Readers must accept both, as BsonField::Integer does.
Doc& Doc::Int(std::string_view key, std::int64_t value) {
  if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max())
    return Int32(key, static_cast<std::int32_t>(value));
  return Int64(key, value);
}

Doc& Doc::Bool(std::string_view key, bool value) {
  bson_append_bool(&b_, key.data(), KeyLen(key), value);
  return *this;
}

Doc& Doc::DateMs(std::string_view key, std::int64_t millis) {
  bson_append_date_time(&b_, key.data(), KeyLen(key), millis);
  return *this;
}

Doc& Doc::Null(std::string_view key) {
  bson_append_null(&b_, key.data(), KeyLen(key));
  return *this;
}

// The bytes of `sub` are copied, so it may be changed or destroyed afterwards.
Doc& Doc::Sub(std::string_view key, const Doc& sub) {
  bson_append_document(&b_, key.data(), KeyLen(key), sub.get());
  return *this;
}

// BSON arrays are documents keyed "0", "1", "2" and so on; `elements` must already have such keys.
Doc& Doc::Array(std::string_view key, const Doc& elements) {
  bson_append_array(&b_, key.data(), KeyLen(key), elements.get());
  return *this;
}

Doc& Doc::StrArray(std::string_view key, const std::vector<std::string>& values) {
  bson_t arr;
  // The array is written straight into the parent's buffer, so nothing else may be appended to
  // this document until the matching end call.
  bson_append_array_begin(&b_, key.data(), KeyLen(key), &arr);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const char* k;
    char buf[16];
    // `k` ends up pointing either at a static string of the library or into `buf`, so the key is
    // read through `k`.
    std::size_t klen = bson_uint32_to_string(static_cast<std::uint32_t>(i), &k, buf, sizeof buf);
    bson_append_utf8(&arr, k, static_cast<int>(klen), values[i].data(), static_cast<int>(values[i].size()));
  }
  bson_append_array_end(&b_, &arr);
  return *this;
}

Doc& Doc::Value(std::string_view key, const bson_value_t* value) {
  bson_append_value(&b_, key.data(), KeyLen(key), value);
  return *this;
}

// ---------------------------------------------------------------- errors

Error ToError(const bson_error_t& e) {
  // Failing to find a server or losing the connection counts as unavailable, which lets callers
  // tell an outage from a refused command; the rest stays generic.
  ErrorKind kind = ErrorKind::kGeneric;
  if (e.domain == MONGOC_ERROR_SERVER_SELECTION || e.domain == MONGOC_ERROR_STREAM) kind = ErrorKind::kUnavailable;
  return Error(kind, e.message[0] ? std::string(e.message) : std::string("mongo: unknown error"));
}

Status CheckContext(const Context& ctx) {
  if (!ctx.Done()) return Ok();
  auto deadline = ctx.Deadline();
  // Both outcomes have the kind kCanceled and differ in text. A context canceled early is still
  // reported as past its deadline if that has gone by when this runs.
  if (deadline && Context::Clock::now() >= *deadline) return Error(ErrorKind::kCanceled, "context deadline exceeded");
  return Error(ErrorKind::kCanceled, "context canceled");
}

// ---------------------------------------------------------------- dates

namespace {
// The whole milliseconds that nanoseconds in int64 can hold.
constexpr std::int64_t kFirstNanosMs = std::numeric_limits<std::int64_t>::min() / 1'000'000;  // rounds up
// Both limits are rounded toward zero, to ±9'223'372'036'854 ms, so multiplying a value between
// them by a million cannot overflow.
constexpr std::int64_t kLastNanosMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
}  // namespace

// Dates outside the range become the lowest or highest int64 instead of overflowing.
// DateMsFromNanos maps these two values to fixed dates, so the original date does not come back.
std::int64_t NanosFromDateMs(std::int64_t millis) {
  if (millis < kFirstNanosMs) return std::numeric_limits<std::int64_t>::min();
  if (millis > kLastNanosMs) return std::numeric_limits<std::int64_t>::max();
  return millis * 1'000'000;
}

std::int64_t DateMsFromNanos(std::int64_t nanos) {
  if (nanos == std::numeric_limits<std::int64_t>::min()) return kZeroDateMs;
  if (nanos == std::numeric_limits<std::int64_t>::max()) return kLastDateMs;
  std::int64_t ms = nanos / 1'000'000;
  // Division rounds toward zero, so a negative remainder needs one less: -1 ns gives 0 and then -1
  // ms, in line with Time::Millis.
  if (nanos % 1'000'000 < 0) --ms;  // floor
  return ms;
}

// ---------------------------------------------------------------- pool

namespace {
constexpr std::int32_t kDefaultServerSelectionMs = 10'000;
constexpr std::int32_t kDefaultMajorityWaitMs = 10'000;

// An option written in the URI wins over the default given here.
void DefaultInt(mongoc_uri_t* uri, const char* key, std::int32_t value) {
  if (!mongoc_uri_has_option(uri, key)) mongoc_uri_set_option_as_int32(uri, key, value);
}
}  // namespace

// Completes the URI before the driver's pool is made, because the pool works from its own copy and
// would not see later changes. On success the URI and pool belong to the ClientPool; each failure
// path frees what exists by then.
Result<std::unique_ptr<ClientPool>> ClientPool::Create(const std::string& uri_text, const PoolOptions& options) {
  InitDriver();
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &err);
  if (!uri) return Error(ErrorKind::kInvalidArgument, err.message);
  DefaultInt(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kDefaultServerSelectionMs);
  DefaultInt(uri, MONGOC_URI_SOCKETTIMEOUTMS,
             static_cast<std::int32_t>(std::clamp<std::int64_t>(options.socket_timeout.count(), 1, 1'000'000'000)));
  // Zero leaves the size to the URI or, failing that, to the driver's default of 100.
  if (options.max_clients > 0)
    DefaultInt(uri, MONGOC_URI_MAXPOOLSIZE,
               static_cast<std::int32_t>(std::min<std::size_t>(options.max_clients, 100'000)));
  const mongoc_write_concern_t* given = mongoc_uri_get_write_concern(uri);
  // Majority writes are chosen only if the URI names neither a number nor a tag for `w`. A wait
  // limit given in the URI is kept; otherwise 10 seconds apply.
  if (mongoc_write_concern_get_w(given) == MONGOC_WRITE_CONCERN_W_DEFAULT && !mongoc_write_concern_get_wtag(given)) {
    // The concern read from the URI is const and belongs to it, so a copy is changed and set back.
    mongoc_write_concern_t* wc = mongoc_write_concern_copy(given);
    const std::int64_t wtimeout = mongoc_write_concern_get_wtimeout_int64(given);
    mongoc_write_concern_set_wmajority(wc, static_cast<std::int32_t>(wtimeout > 0 ? wtimeout : kDefaultMajorityWaitMs));
    mongoc_uri_set_write_concern(uri, wc);
    mongoc_write_concern_destroy(wc);
  }
  // Read after the defaults are in, so that the count of lent clients uses the same limit as the
  // driver's pool.
  const std::int32_t max_clients = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 100);
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &err);
  if (!pool) {
    mongoc_uri_destroy(uri);
    return Error(ErrorKind::kInvalidArgument, err.message);
  }
  // Must be set before the first client is taken from the pool.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  return std::unique_ptr<ClientPool>(
      new ClientPool(uri, pool, static_cast<std::size_t>(std::max(1, max_clients)), options.wait_limit));
}

ClientPool::~ClientPool() {
  // All borrowed clients must have been given back by now, since the driver's pool and this object
  // are about to go.
  mongoc_client_pool_destroy(pool_);
  mongoc_uri_destroy(uri_);
}

PooledClient ClientPool::Take() {
  // A slot is held: the driver's pool has a client or may make one.
  return PooledClient(this, mongoc_client_pool_pop(pool_));
}

Result<PooledClient> ClientPool::Borrow() {
  {
    std::unique_lock lk(mu_);
    // The predicate is tested under the lock, so spurious wakeups do no harm and a free slot is
    // taken without waiting. Running out of time is an error and takes no slot.
    if (!cv_.wait_for(lk, wait_limit_, [&] { return lent_ < max_clients_; }))
      return Error(ErrorKind::kUnavailable, "no database client came free within " +
                                                std::to_string(wait_limit_.count()) + " ms (" +
                                                std::to_string(max_clients_) + " in the pool)");
    ++lent_;
  }
  // The client is fetched after the lock is released, so other borrowers and returns are not held
  // up; the slot counted above reserves it.
  return Take();
}

// Like Borrow but waits without a limit, so it cannot report an exhausted pool.
PooledClient ClientPool::Pop() {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return lent_ < max_clients_; });
    ++lent_;
  }
  return Take();
}

void ClientPool::GiveBack(mongoc_client_t* c) {
  // The client goes back before the slot is freed. In the other order a waiter could take the slot
  // while the driver's pool was still empty and block inside it.
  mongoc_client_pool_push(pool_, c);
  {
    std::lock_guard lk(mu_);
    --lent_;
  }
  cv_.notify_one();
}

PooledClient::~PooledClient() {
  // An object without a pool or client has nothing to return.
  if (pool_ && c_) pool_->GiveBack(c_);
}

Status ClientPool::PingBy(mongoc_read_mode_t mode,
                          std::optional<std::chrono::steady_clock::time_point> deadline) const {
  // The ping uses a client of its own, built from a copy of the URI, so it neither takes a pool
  // slot nor changes the pool's timeouts.
  mongoc_uri_t* uri = mongoc_uri_copy(uri_);
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::System().Steady());
    if (left.count() <= 0) {
      mongoc_uri_destroy(uri);
      return Error(ErrorKind::kCanceled, "context deadline exceeded");
    }
    const auto bound = static_cast<std::int32_t>(std::min<std::int64_t>(left.count(), 1'000'000'000));
    for (const char* key :
         {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_URI_SOCKETTIMEOUTMS}) {
      std::int32_t given = mongoc_uri_get_option_as_int32(uri, key, 0);
      // Timeouts are only shortened. With 3000 ms left, a socket timeout of 60000 becomes 3000,
      // one of 2000 stays, and an unset one reads as 0 and gets 3000.
      if (given <= 0 || given > bound) mongoc_uri_set_option_as_int32(uri, key, bound);
    }
  }
  // A single client tries once by default; this one keeps trying until its
  // server selection time is up, as the pool's clients do.
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_SERVERSELECTIONTRYONCE, false);
  mongoc_client_t* client = mongoc_client_new_from_uri(uri);
  mongoc_uri_destroy(uri);
  if (!client) return Error(ErrorKind::kInvalidArgument, "the connection URI cannot make a client");
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  Status st = Ping(client, mode);
  mongoc_client_destroy(client);
  return st;
}

// ---------------------------------------------------------------- cursors

const bson_t* Cursor::Next() {
  // Null means the end or a failure alike, so callers ask Failure() after the loop. The returned
  // document belongs to the cursor and is valid until the next call.
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(p_, &doc)) return doc;
  return nullptr;
}

std::optional<Error> Cursor::Failure() const {
  bson_error_t err;
  if (mongoc_cursor_error(p_, &err)) return ToError(err);
  return std::nullopt;
}

// `mode` selects which servers may answer: with primary mode the ping fails if no primary can be
// reached in time.
Status Ping(mongoc_client_t* c, mongoc_read_mode_t mode) {
  Doc cmd;
  cmd.Int32("ping", 1);
  mongoc_read_prefs_t* prefs = mongoc_read_prefs_new(mode);
  Doc reply;
  bson_error_t err;
  bool ok = mongoc_client_command_simple(c, "admin", cmd.get(), prefs, reply.get(), &err);
  mongoc_read_prefs_destroy(prefs);
  if (!ok) return ToError(err);
  return Ok();
}

// ---------------------------------------------------------------- reading

namespace {
const char* TypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "embedded document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_OID:
      return "objectID";
    case BSON_TYPE_BOOL:
      return "boolean";
    case BSON_TYPE_DATE_TIME:
      return "UTC datetime";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_INT32:
      return "32-bit integer";
    case BSON_TYPE_INT64:
      return "64-bit integer";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_DECIMAL128:
      return "decimal128";
    default:
      return "other BSON type";
  }
}
}  // namespace

Error BsonField::DecodeError(std::string_view key, std::string_view want, const bson_iter_t& it) {
  // Reads, for example, "error decoding key Rate: cannot decode string into an integer".
  return Error(ErrorKind::kInvalidArgument, "error decoding key " + std::string(key) + ": cannot decode " +
                                                TypeName(bson_iter_type(&it)) + " into " + std::string(want));
}

Result<std::string> BsonField::Text(const bson_iter_t& it, std::string_view key) {
  // Null reads as the type's empty value here and in the readers below: "", 0 or false. Other
  // mismatched types are errors.
  if (BSON_ITER_HOLDS_NULL(&it)) return std::string();
  if (!BSON_ITER_HOLDS_UTF8(&it)) return DecodeError(key, "a string", it);
  std::uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return std::string(s, len);
}

Result<std::int64_t> BsonField::Integer(const bson_iter_t& it, std::string_view key) {
  if (BSON_ITER_HOLDS_INT32(&it)) return static_cast<std::int64_t>(bson_iter_int32(&it));
  if (BSON_ITER_HOLDS_INT64(&it)) return bson_iter_int64(&it);
  if (BSON_ITER_HOLDS_DOUBLE(&it)) {
    double d = bson_iter_double(&it);
    // Takes doubles that hold a whole number: 3.0 becomes 3, while 3.5 is refused. The range is
    // tested first because casting a double outside int64 is undefined; NaN fails the comparisons.
    if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<std::int64_t>(d)))
      return static_cast<std::int64_t>(d);
  }
  if (BSON_ITER_HOLDS_NULL(&it)) return std::int64_t{0};
  return DecodeError(key, "an integer", it);
}

Result<std::int64_t> BsonField::DateMs(const bson_iter_t& it, std::string_view key) {
  if (BSON_ITER_HOLDS_DATE_TIME(&it)) return bson_iter_date_time(&it);
  // Zero is the epoch, 1970-01-01, so a null date and that moment read the same.
  if (BSON_ITER_HOLDS_NULL(&it)) return std::int64_t{0};
  return DecodeError(key, "a time", it);
}

Result<bool> BsonField::Boolean(const bson_iter_t& it, std::string_view key) {
  // Numbers are not taken as truth values; an int32 of 1 is an error.
  if (BSON_ITER_HOLDS_BOOL(&it)) return bson_iter_bool(&it);
  if (BSON_ITER_HOLDS_NULL(&it)) return false;
  return DecodeError(key, "a boolean", it);
}

}  // namespace tovane::mongo

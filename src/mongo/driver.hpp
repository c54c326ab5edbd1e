// RAII wrappers over libmongoc/libbson for the two Mongo adapters (the ticket
// store and the profile store). These types stay inside the adapters: no
// interface of the system shows them.
//
// Ownership: Doc owns one bson_t; ClientPool owns the URI and the client
// pool; PooledClient borrows one client from its pool and gives it back when
// destroyed; Collection, Cursor and ChangeStream own their driver handles and
// must be destroyed before the client they came from goes back to the pool.
// Threads: ClientPool is safe from any number of threads; every other type
// is used by one thread at a time (libmongoc clients are single-threaded).
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"

namespace tovane::mongo {

// Initialises libmongoc once per process (idempotent, thread-safe).
void InitDriver();

// An owned BSON document.
class Doc {
 public:
  Doc() { bson_init(&b_); }
  // A copy of `src` (an empty document when null).
  static Doc CopyOf(const bson_t* src);
  // Parses extended JSON; a programming error (std::logic_error) when bad.
  static Doc FromJson(std::string_view json);
  ~Doc() { bson_destroy(&b_); }
  Doc(Doc&& o) noexcept;
  Doc& operator=(Doc&& o) noexcept;
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  bson_t* get() { return &b_; }
  const bson_t* get() const { return &b_; }
  bool Empty() const { return bson_count_keys(&b_) == 0; }
  std::string RelaxedJson() const;

  // Appenders; keys and texts may hold any bytes but NUL in keys.
  Doc& Str(std::string_view key, std::string_view value);
  Doc& Int32(std::string_view key, std::int32_t value);
  Doc& Int64(std::string_view key, std::int64_t value);
  // int32 when the value fits, int64 otherwise.
  Doc& Int(std::string_view key, std::int64_t value);
  Doc& Bool(std::string_view key, bool value);
  Doc& DateMs(std::string_view key, std::int64_t millis);
  Doc& Null(std::string_view key);
  Doc& Sub(std::string_view key, const Doc& sub);         // embedded document
  Doc& Array(std::string_view key, const Doc& elements);  // keys "0", "1", ...
  Doc& StrArray(std::string_view key, const std::vector<std::string>& values);
  Doc& Value(std::string_view key, const bson_value_t* value);

 private:
  bson_t b_;
};

// The message a failure of the driver or the server carries, and its kind:
// kUnavailable when the server cannot be reached, kGeneric otherwise.
Error ToError(const bson_error_t& e);
// kCanceled when the context has ended, else Ok.
Status CheckContext(const Context& ctx);

// Dates. BSON dates are milliseconds since the epoch over about ±292 million
// years; the system's times are nanoseconds over 1677-09-21..2262-04-11. A
// stored date outside that range is clamped to its nearest end on reading;
// the two ends are written back as the outermost dates other services of the
// site use (the zero date 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z),
// so a zero date read and written again stays the zero date.
inline constexpr std::int64_t kZeroDateMs = -62'135'596'800'000;  // 0001-01-01T00:00:00Z
inline constexpr std::int64_t kLastDateMs = 253'402'300'799'999;  // 9999-12-31T23:59:59.999Z
std::int64_t NanosFromDateMs(std::int64_t millis);
std::int64_t DateMsFromNanos(std::int64_t nanos);

// What the connection URI leaves unset gets the store's defaults:
//   serverSelectionTimeoutMS 10 s, socketTimeoutMS 30 s (a primary that
//   disappears without closing its sockets stalls no operation for longer),
//   write concern "majority" with wtimeout 10 s (an answered write survives
//   a fail-over; a write no majority confirms in time fails),
//   maxPoolSize `max_clients` when it is not 0.
// A borrow waits at most `wait_limit` for a free client.
struct PoolOptions {
  std::size_t max_clients = 0;  // 0: the URI's maxPoolSize, else the driver's 100
  std::chrono::milliseconds wait_limit{10'000};
  std::chrono::milliseconds socket_timeout{30'000};  // when the URI sets none
};

class PooledClient;

class ClientPool {
 public:
  // A pool built from the URI and the defaults above; fails when the URI
  // does not parse.
  static Result<std::unique_ptr<ClientPool>> Create(const std::string& uri, const PoolOptions& options = {});
  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // Borrows a client, waiting while all clients of the pool are lent out;
  // kUnavailable when none came free within the wait limit.
  Result<PooledClient> Borrow();
  // Borrows a client, waiting as long as it takes (tests and tools).
  PooledClient Pop();

  // Pings the server (`{ping: 1}` on "admin") on a client of its own whose
  // server selection, connection and socket time limits end by `deadline`,
  // so that the caller's bound holds even when the server takes no answer.
  Status PingBy(mongoc_read_mode_t mode, std::optional<std::chrono::steady_clock::time_point> deadline) const;

  std::size_t MaxClients() const { return max_clients_; }

 private:
  ClientPool(mongoc_uri_t* uri, mongoc_client_pool_t* pool, std::size_t max_clients,
             std::chrono::milliseconds wait_limit)
      : uri_(uri), pool_(pool), max_clients_(max_clients), wait_limit_(wait_limit) {}
  friend class PooledClient;
  void GiveBack(mongoc_client_t* c);
  PooledClient Take();

  mongoc_uri_t* uri_;
  mongoc_client_pool_t* pool_;
  const std::size_t max_clients_;
  const std::chrono::milliseconds wait_limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t lent_ = 0;
};

class PooledClient {
 public:
  PooledClient(PooledClient&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), c_(std::exchange(o.c_, nullptr)) {}
  PooledClient& operator=(PooledClient&&) = delete;
  PooledClient(const PooledClient&) = delete;
  ~PooledClient();
  mongoc_client_t* get() const { return c_; }

 private:
  friend class ClientPool;
  PooledClient(ClientPool* p, mongoc_client_t* c) : pool_(p), c_(c) {}
  ClientPool* pool_;
  mongoc_client_t* c_;
};

class Collection {
 public:
  Collection(mongoc_client_t* c, const std::string& db, const std::string& name)
      : p_(mongoc_client_get_collection(c, db.c_str(), name.c_str())) {}
  ~Collection() {
    if (p_) mongoc_collection_destroy(p_);
  }
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;
  mongoc_collection_t* get() const { return p_; }

 private:
  mongoc_collection_t* p_;
};

class Cursor {
 public:
  explicit Cursor(mongoc_cursor_t* c) : p_(c) {}
  ~Cursor() {
    if (p_) mongoc_cursor_destroy(p_);
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  // The next document (valid until the next call), or null at the end or on
  // a failure (then Failure() tells).
  const bson_t* Next();
  std::optional<Error> Failure() const;

 private:
  mongoc_cursor_t* p_;
};

class ChangeStream {
 public:
  explicit ChangeStream(mongoc_change_stream_t* s) : p_(s) {}
  ~ChangeStream() {
    if (p_) mongoc_change_stream_destroy(p_);
  }
  ChangeStream(const ChangeStream&) = delete;
  ChangeStream& operator=(const ChangeStream&) = delete;
  mongoc_change_stream_t* get() const { return p_; }

 private:
  mongoc_change_stream_t* p_;
};

// Runs `{ping: 1}` on "admin" with the given read preference.
Status Ping(mongoc_client_t* c, mongoc_read_mode_t mode);

// Reading the value of one field of a document. Each helper accepts the BSON types the stores
// have written over time and fails with a decoding error for any other.
struct BsonField {
  static Result<std::string> Text(const bson_iter_t& it, std::string_view key);      // utf8, null: ""
  static Result<std::int64_t> Integer(const bson_iter_t& it, std::string_view key);  // int32/int64/double
  static Result<std::int64_t> DateMs(const bson_iter_t& it, std::string_view key);   // date, null: 0
  static Result<bool> Boolean(const bson_iter_t& it, std::string_view key);          // bool, null: false
  static Error DecodeError(std::string_view key, std::string_view want, const bson_iter_t& it);
};

}  // namespace tovane::mongo

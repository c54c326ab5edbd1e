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
  Doc& Sub(std::string_view key, const Doc& sub);        // embedded document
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

class PooledClient;

class ClientPool {
 public:
  // A pool built from the URI alone; fails when the URI does not parse.
  static Result<std::unique_ptr<ClientPool>> Create(const std::string& uri);
  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // Borrows a client (blocks while all clients of the pool are lent out).
  PooledClient Pop();

 private:
  ClientPool(mongoc_uri_t* uri, mongoc_client_pool_t* pool) : uri_(uri), pool_(pool) {}
  friend class PooledClient;
  mongoc_uri_t* uri_;
  mongoc_client_pool_t* pool_;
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
  PooledClient(mongoc_client_pool_t* p, mongoc_client_t* c) : pool_(p), c_(c) {}
  mongoc_client_pool_t* pool_;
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

// Reading values of a document. Each helper accepts the BSON types the stores
// have written over time and fails with a decoding error for any other.
struct Reader {
  static Result<std::string> Text(const bson_iter_t& it, std::string_view key);                  // utf8, null: ""
  static Result<std::int64_t> Integer(const bson_iter_t& it, std::string_view key);              // int32/int64/double
  static Result<std::int64_t> DateMs(const bson_iter_t& it, std::string_view key);               // date, null: 0
  static Result<bool> Boolean(const bson_iter_t& it, std::string_view key);                      // bool, null: false
  static Error DecodeError(std::string_view key, std::string_view want, const bson_iter_t& it);
};

}  // namespace tovane::mongo

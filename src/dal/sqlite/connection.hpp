// RAII wrappers over one SQLite connection and its prepared statements, for
// the embedded stores' own use (no raw handle leaves the adapter).
//
// A Connection owns its sqlite3 handle and a cache of prepared statements
// keyed by their SQL text. A Connection and its statements are used by one
// thread at a time (the writer thread, or the reader that leased it); nothing
// here takes a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tovane::sqlite {

// A prepared statement borrowed from a connection's cache. Binding indexes
// count from 1, columns from 0. Reset (and its bindings cleared) when the
// Query goes out of scope, so the cached statement is ready for its next use.
class Query {
 public:
  Query(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Query(Query&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  Query& operator=(Query&&) = delete;
  ~Query();

  Query& Bind(int index, std::string_view text);
  Query& Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
  Query& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Query& Bind(int index, std::int64_t value);
  Query& BindNull(int index);
  Query& Bind(int index, const std::optional<std::string>& text) {
    return text ? Bind(index, std::string_view(*text)) : BindNull(index);
  }

  // True when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Runs a statement that returns no rows to its end.
  Status Run();

  std::string Text(int column) const;
  std::optional<std::string> OptionalText(int column) const;  // NULL: nullopt
  std::int64_t Int(int column) const;
  bool IsNull(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  struct Options {
    bool durable = true;     // synchronous=FULL; otherwise NORMAL
    int busy_timeout_ms = 10'000;
    int cache_kib = 8 * 1024;  // page cache of this connection
    bool auto_checkpoint = true;  // false: the owner checkpoints the WAL itself
  };

  // Opens (creating when missing) the database file in WAL mode.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path, const Options& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements that take no parameters.
  Status Exec(const char* sql);
  // A cached prepared statement for `sql`.
  Result<Query> Prepare(const std::string& sql);
  std::int64_t LastInsertRowid() const;
  int Changes() const;

  // The error of the connection's last failed call, as the store reports it.
  Error LastError() const;

  // For the adapter's own extensions (tokenizer registration); never handed on.
  sqlite3* Raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// The error for SQLite result code `rc` with the connection's message.
Error SqliteError(sqlite3* db, int rc);

}  // namespace tovane::sqlite

// RAII wrappers over one SQLite connection of the embedded database, its
// prepared statements and its transactions. No raw handle leaves the
// adapters of the embedded database (src/embedded and the two SQLite stores).
//
// A Connection owns its sqlite3 handle and a cache of prepared statements
// keyed by their SQL text; it is used by one thread at a time (the writer
// thread, or the thread that leased it from a pool), so nothing here takes a
// lock. Every connection of the process is opened after SQLite's global
// memory statistics are turned off (they take a process-wide mutex on every
// allocation), and gets the file's extensions: the full-text tokenizer and
// the case-folding `tovane_icontains(haystack, needle)`, the aggregate
// `tovane_rowids(x)` (Statement::Int64s reads its result), the search's
// matches (search_matches.hpp) and `tovane_among(x, rowids)`: 1 when `x` is
// one of the ascending integers of the blob `rowids` (BindInt64sStatic).
//
// While a context is watched (Watch), a statement is interrupted as soon as
// the context ends, its deadline passes or the connection's own time limit
// for the current statement runs out; lock waits stop at the same moments.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tovane::embedded {

inline constexpr const char* kDatabaseFile = "tovane.db";
// The full-text index beside it (search_index.hpp); rebuilt when missing.
inline constexpr const char* kSearchFile = "tovane-search.db";

// The error of an ended context, worded as callers know it.
Error ContextError(const Context& ctx);

class Connection;

// A prepared statement borrowed from a connection's cache. Binding indexes
// count from 1, columns from 0. Reset (its bindings cleared) when the
// Statement goes out of scope, so the cached statement is ready again.
class Statement {
 public:
  Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
  Statement& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Statement& Bind(int index, std::int64_t value);
  Statement& BindBlob(int index, std::string_view bytes);
  Statement& BindNull(int index);
  Statement& Bind(int index, const std::optional<std::string>& text) {
    return text ? Bind(index, std::string_view(*text)) : BindNull(index);
  }

  // True when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Runs a statement that returns no rows to its end.
  Status Run();
  // Ready to run again: reset, its bindings kept for rebinding.
  Statement& Reset();
  // Binds text that stays alive and unchanged until the statement is reset
  // (no copy).
  Statement& BindStatic(int index, std::string_view text);
  Statement& BindStatic(int index, const std::string& text) { return BindStatic(index, std::string_view(text)); }
  Statement& BindStatic(int index, const std::optional<std::string>& text) {
    return text ? BindStatic(index, std::string_view(*text)) : BindNull(index);
  }

  // Binds integers as a blob of native 64-bit integers that stays alive and
  // unchanged until the statement is reset (no copy).
  Statement& BindInt64sStatic(int index, const std::vector<std::int64_t>& values);

  std::string Text(int column) const;
  std::optional<std::string> OptionalText(int column) const;  // NULL: nullopt
  std::int64_t Int(int column) const;
  // A blob of native 64-bit integers, as tovane_rowids() makes them.
  std::vector<std::int64_t> Int64s(int column) const;
  // A blob's bytes, valid until the statement steps or is reset.
  std::string_view Blob(int column) const;
  bool IsNull(int column) const;
  bool IsText(int column) const;

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Connection* conn_;
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  struct Options {
    bool durable = true;           // synchronous=FULL; otherwise NORMAL
    int busy_timeout_ms = 10'000;  // longest wait for another connection's lock
    int cache_kib = 8 * 1024;      // page cache of this connection
    bool auto_checkpoint = true;   // false: the owner checkpoints the WAL itself
    bool query_only = false;       // readers refuse writes
    // Further database files opened on the connection: schema name and path.
    std::vector<std::pair<std::string, std::string>> attach;
  };

  // Opens (creating when missing) the database file in WAL mode.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path, const Options& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements that take no parameters.
  Status Exec(const char* sql);
  // A cached prepared statement for `sql`.
  Result<Statement> Prepare(const std::string& sql);
  std::int64_t LastInsertRowid() const;
  int Changes() const;
  // Rows changed since the connection opened.
  std::int64_t TotalChanges() const;

  // The context whose end interrupts statements and lock waits (nullptr:
  // none; the connection keeps its own copy), and the longest time one
  // statement may run (zero: no limit).
  void Watch(const Context* ctx, std::chrono::milliseconds statement_limit = std::chrono::milliseconds::zero());

  // The error for result code `rc` with the connection's message.
  Error ErrorOf(int rc) const;

  // For the adapters' own extensions and hooks; never handed on.
  sqlite3* Raw() const { return db_; }

 private:
  friend class Statement;
  friend class Transaction;
  explicit Connection(sqlite3* db) : db_(db) {}
  static int OnProgress(void* self);
  static int OnBusy(void* self, int count);
  void StatementStarts();

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::optional<Context> watched_;
  bool interruptible_ = true;  // false while a rollback runs
  std::chrono::milliseconds statement_limit_{0};
  std::chrono::steady_clock::time_point statement_deadline_{};
  bool timed_out_ = false;
  int busy_timeout_ms_ = 10'000;
  std::chrono::steady_clock::time_point busy_started_{};
};

// A write transaction (BEGIN IMMEDIATE ... COMMIT), rolled back when the
// scope ends uncommitted.
class Transaction {
 public:
  explicit Transaction(Connection& c) : conn_(c) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Status Begin();
  Status Commit();

 private:
  Connection& conn_;
  bool open_ = false;
};

// A read transaction: every read inside it sees one committed state.
class ReadTransaction {
 public:
  explicit ReadTransaction(Connection& c);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  const Status& status() const { return status_; }

 private:
  Connection& conn_;
  Status status_;
};

}  // namespace tovane::embedded

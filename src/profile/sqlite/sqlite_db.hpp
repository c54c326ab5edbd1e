// RAII wrappers over one SQLite connection and its prepared statements, for
// the embedded profile store only (no SQLite type leaves this folder).
//
// A Connection owns its sqlite3 handle and a cache of prepared statements,
// and is used by one thread at a time (the store's pool lends it out). It
// opens the database in WAL mode, registers the case-folding search function
// `tovane_icontains(haystack, needle)` and waits for locks held by other
// connections (the ticket store shares the file) at most 5 seconds. While an
// operation runs, its Context is watched: a context that ends interrupts the
// statement and stops lock waits.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/result.hpp"

namespace tovane::profile::sqlite {

// The error of an ended context, worded as the callers know it.
Error ContextError(const Context& ctx);

class Connection;

// A prepared statement borrowed from a Connection's cache; resets itself and
// clears its bindings when the borrow ends.
class Statement {
 public:
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, std::int64_t value);
  Statement& BindNull(int index);
  // Steps once: true when a row is available, false when done.
  Result<bool> Step();
  // Steps until done (statements that return no rows).
  Status Run();

  bool IsNull(int column) const;
  bool IsText(int column) const;
  std::string Text(int column) const;
  std::int64_t Int64(int column) const;

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Connection* conn_;
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  // Opens (creating when missing) the database file at `path`.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without parameters.
  Status Exec(const char* sql);
  // The cached statement for `sql`, prepared on first use.
  Result<Statement> Prepare(const std::string& sql);

  // The context whose end interrupts statements (none: never interrupted).
  void Watch(const Context* ctx) { watched_ = ctx; }
  const Context* Watched() const { return watched_; }

  // Finalizes the statements and closes the handle; an error leaves the
  // handle to be closed by the destructor.
  Status Close();

  // Wraps the connection's last error; `rc` is the failing result code.
  Error LastError(int rc, std::string_view what) const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static int OnProgress(void* self);
  static int OnBusy(void* self, int count);

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
  const Context* watched_ = nullptr;
  std::int64_t busy_started_ms_ = 0;
};

// Runs a write transaction (BEGIN IMMEDIATE ... COMMIT) on a connection,
// rolling back when the body fails or when the scope ends uncommitted.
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

}  // namespace tovane::profile::sqlite

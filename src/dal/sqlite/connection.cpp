/*
 * Wraps a SQLite connection and its prepared statements. Connection::Open configures the handle,
 * Prepare compiles each SQL text once and keeps it, and a Query borrows that statement for
 * binding, stepping and reading columns. The Query's destructor resets the statement for the next
 * borrower, so a Query must end before its Connection and before the same SQL is prepared again.
 */
#include "dal/sqlite/connection.hpp"

#include <sqlite3.h>

namespace tovane::sqlite {

Error SqliteError(sqlite3* db, int rc) {
  std::string msg = "sqlite: ";
  msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  ErrorKind kind = ErrorKind::kGeneric;
  // Extended codes keep the primary code in the low byte: SQLITE_IOERR_READ is 266, and 266 & 0xff
  // gives 10, SQLITE_IOERR.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL:
      kind = ErrorKind::kUnavailable;
      break;
    default:
      break;
  }
  return Error(kind, std::move(msg));
}

Query::~Query() {
  if (!stmt_) return;
  // Reset, not finalized, because the connection's cache owns the statement. Resetting keeps bound
  // values, hence the separate clearing.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Query& Query::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call.
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Query& Query::Bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Query& Query::BindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Result<bool> Query::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SqliteError(db_, rc);
}

// Steps to the end and discards any rows.
Status Query::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return r.error();
    if (!*r) return Ok();
  }
}

std::string Query::Text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  // Asked after sqlite3_column_text, so it counts the bytes of the converted text.
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Query::OptionalText(int column) const {
  // Tested before Text, since a conversion can make the reported column type meaningless.
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

std::int64_t Query::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Query::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, const Options& options) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own locking, so only one thread may use a connection at a time.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // Read before closing, because the message belongs to the handle, which SQLite usually
    // supplies even when opening fails.
    Error e = SqliteError(db, rc);
    sqlite3_close_v2(db);
    return e;
  }
  // From here `conn` owns the handle, and every early return closes it.
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  sqlite3_extended_result_codes(db, 1);
  if (Status st = conn->Exec("PRAGMA journal_mode=WAL"); !st) return st.error();
  if (Status st = conn->Exec(options.durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"); !st) {
    return st.error();
  }
  // A negative size means KiB rather than pages: 2000 gives "-2000", about 2 MB.
  std::string cache = "PRAGMA cache_size=-" + std::to_string(options.cache_kib);
  if (Status st = conn->Exec(cache.c_str()); !st) return st.error();
  if (!options.auto_checkpoint) {
    if (Status st = conn->Exec("PRAGMA wal_autocheckpoint=0"); !st) return st.error();
  }
  return conn;
}

Connection::~Connection() {
  // Statements go first; with any left, sqlite3_close_v2 would postpone the actual close.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Status Connection::Exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = "sqlite: ";
    msg += err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    Error e = SqliteError(db_, rc);
    e.message = std::move(msg);
    return e;
  }
  return Ok();
}

// The cache key is the exact SQL text and nothing is evicted, so varying values belong in
// bindings.
Result<Query> Connection::Prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) return SqliteError(db_, rc);
    it = cache_.emplace(sql, stmt).first;
  }
  return Query(db_, it->second);
}

std::int64_t Connection::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

int Connection::Changes() const { return sqlite3_changes(db_); }

Error Connection::LastError() const { return SqliteError(db_, sqlite3_errcode(db_)); }

}  // namespace tovane::sqlite

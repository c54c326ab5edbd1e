/*
 * Runs prepared SQL on one SQLite handle, with long statements and lock waits that stop once the
 * watched context ends. Prepare lends statements from a cache the connection owns; the borrower
 * binds, steps and reads columns, and the end of the borrow makes the statement ready for reuse.
 * SQLite calls OnProgress and OnBusy back while it works, and both look at the same watched
 * context that LastError reads afterwards, so Watch must still name that context when a failure is
 * turned into an Error.
 */
#include "profile/sqlite/sqlite_db.hpp"

#include <chrono>
#include <thread>

#include "profile/sqlite/text_fold.hpp"

namespace tovane::profile::sqlite {

namespace {

constexpr std::int64_t kBusyLimitMs = 5000;

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Arguments that are not text, NULL included, give 0 rather than an error, so such a row simply
// does not match.
void IContains(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2 || sqlite3_value_type(argv[0]) != SQLITE_TEXT || sqlite3_value_type(argv[1]) != SQLITE_TEXT) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  auto text = [](sqlite3_value* v) {
    // The text is fetched before its byte count, because the fetch may convert the value to UTF-8
    // and change its length.
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
  };
  sqlite3_result_int(ctx, ContainsFolded(text(argv[0]), text(argv[1])) ? 1 : 0);
}

}  // namespace

Error ContextError(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (deadline && Context::Clock::now() >= *deadline) return Error(ErrorKind::kCanceled, "context deadline exceeded");
  return Error(ErrorKind::kCanceled, "context canceled");
}

// The cache keeps ownership, so the statement is reset and not finalized; a moved-from Statement
// holds null and does nothing here.
Statement::~Statement() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Statement& Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed text may go away once Bind
  // returns.
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::Bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::BindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return conn_->LastError(rc, "step");
}

Status Statement::Run() {
  while (true) {
    auto r = Step();
    if (!r) return r.error();
    if (!*r) return Ok();
  }
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
bool Statement::IsText(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_TEXT; }

std::string Statement::Text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::Int64(int column) const { return sqlite3_column_int64(stmt_, column); }

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // A failed open can still leave a handle that has to be closed; closing null does nothing.
    sqlite3_close(db);
    return Error(ErrorKind::kUnavailable, "sqlite: open " + path + ": " + msg);
  }
  std::unique_ptr<Connection> c(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  // Both handlers keep this bare pointer, which stays valid because the Connection lives on the
  // heap and can be neither copied nor moved.
  sqlite3_busy_handler(db, &Connection::OnBusy, c.get());
  sqlite3_progress_handler(db, 1000, &Connection::OnProgress, c.get());
  rc = sqlite3_create_function_v2(db, "tovane_icontains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &IContains,
                                  nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return c->LastError(rc, "register tovane_icontains");
  if (auto s = c->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"); !s) return s.error();
  return c;
}

Connection::~Connection() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
}

Status Connection::Close() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return LastError(rc, "close");
  db_ = nullptr;
  return Ok();
}

Status Connection::Exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Ok();
  sqlite3_free(msg);
  return LastError(rc, "exec");
}

// Borrows of the same SQL text share one sqlite3_stmt, so two must not be alive at once: the end
// of one would reset the other and clear its bindings.
Result<Statement> Connection::Prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) return LastError(rc, "prepare");
    it = cache_.emplace(sql, stmt).first;
  }
  return Statement(this, it->second);
}

// Extended result codes are on, so the low byte is masked out to find the primary code: 517
// (SQLITE_BUSY_SNAPSHOT) & 0xFF is 5, SQLITE_BUSY. An interrupt or lock failure under an ended
// context is reported as that context's error.
Error Connection::LastError(int rc, std::string_view what) const {
  if ((rc & 0xFF) == SQLITE_INTERRUPT && watched_ && watched_->Done()) return ContextError(*watched_);
  if ((rc & 0xFF) == SQLITE_BUSY && watched_ && watched_->Done()) return ContextError(*watched_);
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  ErrorKind kind = ErrorKind::kGeneric;
  if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED || (rc & 0xFF) == SQLITE_CANTOPEN)
    kind = ErrorKind::kUnavailable;
  return Error(kind, "sqlite: " + std::string(what) + ": " + msg);
}

int Connection::OnProgress(void* self) {
  auto* c = static_cast<Connection*>(self);
  return c->watched_ && c->watched_->Done() ? 1 : 0;
}

int Connection::OnBusy(void* self, int count) {
  auto* c = static_cast<Connection*>(self);
  if (c->watched_ && c->watched_->Done()) return 0;
  std::int64_t now = SteadyMs();
  // A count of 0 marks a new lock wait, so the limit is measured from here for each wait; the
  // sleeps then last 1, 2, 4, 8 and from there on 10 ms.
  if (count == 0) c->busy_started_ms_ = now;
  if (now - c->busy_started_ms_ >= kBusyLimitMs) return 0;
  int wait_ms = count < 4 ? 1 << count : 10;
  std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  return 1;
}

Transaction::~Transaction() {
  if (!open_) return;
  const Context* watched = conn_.Watched();
  conn_.Watch(nullptr);  // an ended context must not interrupt the rollback itself
  (void)conn_.Exec("ROLLBACK");
  conn_.Watch(watched);
}

Status Transaction::Begin() {
  // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not at the
  // first write in the body.
  if (auto s = conn_.Exec("BEGIN IMMEDIATE"); !s) return s;
  open_ = true;
  return Ok();
}

Status Transaction::Commit() {
  // After a failed COMMIT open_ stays true, which leaves the rollback to the destructor.
  if (auto s = conn_.Exec("COMMIT"); !s) return s;
  open_ = false;
  return Ok();
}

}  // namespace tovane::profile::sqlite

#include "embedded/sqlite.hpp"

#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "embedded/search_matches.hpp"
#include "embedded/search_tokenizer.hpp"
#include "embedded/text_fold.hpp"

namespace tovane::embedded {

namespace {

// VM steps between two looks at the watched context and the time limit.
constexpr int kProgressSteps = 1000;

// Turns off SQLite's global memory statistics before the first connection:
// with them on, every allocation of every connection takes one process-wide
// mutex. Without them the soft and hard heap limits are not enforced either,
// so the memory of a query is bounded per connection (page cache size, the
// search bounds of the stores, statement time limits) instead.
void ConfigureLibrary() {
  // sqlite3_config works only before the library is initialized, so Open calls this ahead of
  // sqlite3_open_v2.
  static std::once_flag once;
  std::call_once(once, [] {
    // SQLITE_MISUSE when SQLite was already initialized by someone else's
    // connection: that process keeps its settings.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_initialize();
  });
}

// tovane_icontains: 1 when the second argument occurs in the first after folding, else 0. A NULL,
// number or blob on either side gives 0 rather than NULL, so a NOT around the call turns such rows
// into matches.
void IContains(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2 || sqlite3_value_type(argv[0]) != SQLITE_TEXT || sqlite3_value_type(argv[1]) != SQLITE_TEXT) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  auto text = [](sqlite3_value* v) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
  };
  sqlite3_result_int(ctx, ContainsFolded(text(argv[0]), text(argv[1])) ? 1 : 0);
}

// tovane_rowids(x): the integers of an aggregate's rows, in their order, as
// one blob of native 64-bit integers (a search's matches are read in one
// step rather than one per match, and without a text round trip).
void RowidsStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // SQLite hands out zeroed memory on a group's first call and the same memory afterwards, so a
  // null *acc means the first row. It frees that block without running destructors, so the block
  // holds just a pointer and RowidsFinal deletes the vector.
  auto** acc = static_cast<std::vector<std::int64_t>**>(sqlite3_aggregate_context(ctx, sizeof(void*)));
  if (!acc) return sqlite3_result_error_nomem(ctx);
  if (!*acc) *acc = new std::vector<std::int64_t>();
  (*acc)->push_back(sqlite3_value_int64(argv[0]));
}

void RowidsFinal(sqlite3_context* ctx) {
  auto** acc = static_cast<std::vector<std::int64_t>**>(sqlite3_aggregate_context(ctx, 0));
  // Size 0 asks for no allocation, so acc is null when no row reached RowidsStep. The empty blob
  // returned then reads as an empty vector in Statement::Int64s.
  if (!acc || !*acc) return sqlite3_result_zeroblob(ctx, 0);
  std::unique_ptr<std::vector<std::int64_t>> rowids(*acc);
  *acc = nullptr;
  // SQLITE_TRANSIENT makes SQLite copy the bytes, since the vector dies with this scope.
  sqlite3_result_blob64(ctx, rowids->data(), rowids->size() * sizeof(std::int64_t), SQLITE_TRANSIENT);
}

// tovane_among(x, rowids): whether x is one of the ascending native 64-bit
// integers of the blob `rowids` (a binary search; the blob is not copied).
void Among(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* first = static_cast<const std::int64_t*>(sqlite3_value_blob(argv[1]));
  const auto n = static_cast<std::size_t>(sqlite3_value_bytes(argv[1])) / sizeof(std::int64_t);
  if (!first || n == 0) return sqlite3_result_int(ctx, 0);
  // The blob's bytes need not be aligned for 64-bit loads.
  auto at = [first](std::size_t i) {
    std::int64_t v;
    std::memcpy(&v, reinterpret_cast<const char*>(first) + i * sizeof(std::int64_t), sizeof v);
    return v;
  };
  const std::int64_t x = sqlite3_value_int64(argv[0]);
  // Lower bound: values before lo are less than x, values from hi on are not. For 3, 7, 9 and x =
  // 7, mid 1 moves hi to 1, mid 0 moves lo to 1, and at(1) == 7 gives 1. For x = 10 lo ends at n =
  // 3, hence the lo < n test before the last read.
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (at(mid) < x)
      lo = mid + 1;
    else
      hi = mid;
  }
  sqlite3_result_int(ctx, lo < n && at(lo) == x ? 1 : 0);
}

ErrorKind KindOf(int rc) {
  // Connections report extended codes, whose low byte is the primary code: 517
  // (SQLITE_BUSY_SNAPSHOT) & 0xff is 5, SQLITE_BUSY.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
      return ErrorKind::kUnavailable;
    default:
      return ErrorKind::kGeneric;
  }
}

}  // namespace

Error ContextError(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (deadline && Context::Clock::now() >= *deadline) return Error(ErrorKind::kCanceled, "context deadline exceeded");
  return Error(ErrorKind::kCanceled, "context canceled");
}

// ---- Statement ----

Statement::~Statement() {
  // A moved-from Statement holds null and must leave the cached handle to its new owner. Clearing
  // the bindings also drops the pointers of BindStatic and BindInt64sStatic, whose memory may be
  // gone by the next use.
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// The text is copied, so a temporary may be passed. SQLite refuses to bind on a statement that was
// stepped and not reset, so a loop calls Reset before binding its next values.
Statement& Statement::Bind(int index, std::string_view text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindStatic(int index, std::string_view text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  return *this;
}

Statement& Statement::BindBlob(int index, std::string_view bytes) {
  sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

// An empty vector may have a null data(), which SQLite binds as NULL; tovane_among answers 0 for
// NULL and for an empty blob alike.
Statement& Statement::BindInt64sStatic(int index, const std::vector<std::int64_t>& values) {
  sqlite3_bind_blob64(stmt_, index, values.data(), values.size() * sizeof(std::int64_t), SQLITE_STATIC);
  return *this;
}

Statement& Statement::Reset() {
  sqlite3_reset(stmt_);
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
  // A statement is busy from its first row until it ends or is reset, so the limit covers the
  // whole run, including the caller's time between rows. The deadline belongs to the connection:
  // starting another statement in between renews it for both.
  if (sqlite3_stmt_busy(stmt_) == 0) conn_->StatementStarts();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return conn_->ErrorOf(rc);
}

Status Statement::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return r.error();
    if (!*r) return Ok();
  }
}

std::string Statement::Text(int column) const {
  // The text is fetched first because that may convert the value, and the byte count must be that
  // of the converted text. NULL gives an empty string; OptionalText tells the two apart.
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Statement::OptionalText(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::vector<std::int64_t> Statement::Int64s(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  // Bytes after the last whole integer are dropped: 20 bytes give 2 values. A NULL or empty column
  // has n = 0, and its null pointer never reaches memcpy.
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)) / sizeof(std::int64_t);
  std::vector<std::int64_t> out(n);
  if (n > 0) std::memcpy(out.data(), p, n * sizeof(std::int64_t));
  return out;
}

std::string_view Statement::Blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  return p ? std::string_view(static_cast<const char*>(p), n) : std::string_view();
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

bool Statement::IsText(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_TEXT; }

// ---- Connection ----

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, const Options& options) {
  ConfigureLibrary();
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually returns a handle even when opening fails, and it has to be closed. The message
  // lives in that handle, so it is copied first.
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Error(ErrorKind::kUnavailable, "sqlite: open " + path + ": " + msg);
  }
  // From here on ~Connection closes the database on every early return. The hooks below keep
  // conn.get(), which stays valid because the object lives on the heap and cannot be copied or
  // moved.
  std::unique_ptr<Connection> conn(new Connection(db));
  conn->busy_timeout_ms_ = options.busy_timeout_ms;
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_handler(db, &Connection::OnBusy, conn.get());
  sqlite3_progress_handler(db, kProgressSteps, &Connection::OnProgress, conn.get());
  if (Status st = RegisterSearchTokenizer(db); !st) return st.error();
  if (Status st = RegisterSearchMatches(db); !st) return st.error();
  rc = sqlite3_create_function_v2(db, "tovane_icontains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &IContains,
                                  nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return conn->ErrorOf(rc);
  rc = sqlite3_create_function_v2(db, "tovane_rowids", 1, SQLITE_UTF8, nullptr, nullptr, &RowidsStep, &RowidsFinal,
                                  nullptr);
  if (rc != SQLITE_OK) return conn->ErrorOf(rc);
  rc = sqlite3_create_function_v2(db, "tovane_among", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &Among, nullptr,
                                  nullptr, nullptr);
  if (rc != SQLITE_OK) return conn->ErrorOf(rc);
  if (Status st = conn->Exec("PRAGMA journal_mode=WAL"); !st) return st.error();
  if (Status st = conn->Exec(options.durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"); !st) {
    return st.error();
  }
  // Sorts and temporary indexes of big queries go to a file rather than
  // memory; the page cache is this connection's whole working set.
  std::string pragmas = "PRAGMA temp_store=FILE; PRAGMA cache_size=-" + std::to_string(options.cache_kib);
  if (Status st = conn->Exec(pragmas.c_str()); !st) return st.error();
  if (!options.auto_checkpoint) {
    if (Status st = conn->Exec("PRAGMA wal_autocheckpoint=0"); !st) return st.error();
  }
  for (const auto& [schema, file] : options.attach) {
    auto q = conn->Prepare("ATTACH DATABASE ?1 AS " + schema);
    if (!q) return q.error();
    q->Bind(1, file);
    if (Status st = q->Run(); !st) return st.error();
    std::string attached = "PRAGMA " + schema + ".journal_mode=WAL; PRAGMA " + schema +
                           ".synchronous=" + (options.durable ? "FULL" : "NORMAL") + "; PRAGMA " + schema +
                           ".cache_size=-" + std::to_string(options.cache_kib);
    if (Status st = conn->Exec(attached.c_str()); !st) return st.error();
  }
  // Turned on last, after the setup that may have to write.
  if (options.query_only) {
    if (Status st = conn->Exec("PRAGMA query_only=1"); !st) return st.error();
  }
  return conn;
}

Connection::~Connection() {
  // sqlite3_close_v2 keeps the database open until its last statement is finalized, so the cache
  // goes first. A Statement must not outlive its Connection, as its destructor resets a handle
  // finalized here.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Status Connection::Exec(const char* sql) {
  // One deadline covers all the statements of the string together.
  StatementStarts();
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return Ok();
  std::string detail = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  Error e = ErrorOf(rc);
  // A canceled error keeps the wording of ContextError, which callers know.
  if (!e.Is(ErrorKind::kCanceled)) e.message = "sqlite: " + detail;
  return e;
}

Result<Statement> Connection::Prepare(const std::string& sql) {
  // Statements stay cached until the connection closes, so values belong in parameters rather than
  // in the SQL text. Equal texts share one sqlite3_stmt: two live Statements for the same SQL
  // would step, bind and reset each other. A text that fails to compile is not cached.
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc =
        sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return ErrorOf(rc);
    it = cache_.emplace(sql, stmt).first;
  }
  return Statement(this, it->second);
}

std::int64_t Connection::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

int Connection::Changes() const { return sqlite3_changes(db_); }

std::int64_t Connection::TotalChanges() const { return sqlite3_total_changes64(db_); }

// Call it between statements: the deadline is computed from the limit only when a statement
// starts.
void Connection::Watch(const Context* ctx, std::chrono::milliseconds statement_limit) {
  if (ctx)
    watched_.emplace(*ctx);
  else
    watched_.reset();
  statement_limit_ = statement_limit;
}

void Connection::StatementStarts() {
  // Cleared so that an earlier timeout does not explain a later interrupt.
  timed_out_ = false;
  if (statement_limit_.count() > 0) statement_deadline_ = Clock::System().Steady() + statement_limit_;
}

Error Connection::ErrorOf(int rc) const {
  const int primary = rc & 0xff;
  // Both hooks stop SQLite with a plain code, SQLITE_INTERRUPT or SQLITE_BUSY, so the reason is
  // looked up here. The context is asked first and wins when the time limit has run out as well.
  if ((primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY) && watched_ && watched_->Done()) {
    return ContextError(*watched_);
  }
  if (primary == SQLITE_INTERRUPT && timed_out_) {
    return Error(ErrorKind::kUnavailable, "sqlite: the query ran past its time limit");
  }
  std::string msg = "sqlite: ";
  msg += db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return Error(KindOf(rc), std::move(msg));
}

int Connection::OnProgress(void* self) {
  auto* c = static_cast<Connection*>(self);
  // A nonzero return makes SQLite abort the statement with SQLITE_INTERRUPT. With interruptible_
  // off, neither the context nor the time limit stops it.
  if (!c->interruptible_) return 0;
  if (c->watched_ && c->watched_->Done()) return 1;
  if (c->statement_limit_.count() > 0 && Clock::System().Steady() >= c->statement_deadline_) {
    c->timed_out_ = true;
    return 1;
  }
  return 0;
}

int Connection::OnBusy(void* self, int count) {
  auto* c = static_cast<Connection*>(self);
  if (c->interruptible_ && c->watched_ && c->watched_->Done()) return 0;
  const auto now = Clock::System().Steady();
  // count is the number of earlier calls for the same lock, so 0 starts the clock of a new wait.
  // The sleeps are 1, 2, 4 and 8 ms, then 10 ms each, so an ended context is noticed soon;
  // returning 0 gives the caller SQLITE_BUSY.
  if (count == 0) c->busy_started_ = now;
  if (now - c->busy_started_ >= std::chrono::milliseconds(c->busy_timeout_ms_)) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(count < 4 ? 1 << count : 10));
  return 1;
}

// ---- transactions ----

Transaction::~Transaction() {
  if (!open_) return;
  conn_.interruptible_ = false;  // an ended context must not interrupt the rollback itself
  (void)conn_.Exec("ROLLBACK");
  conn_.interruptible_ = true;
}

Status Transaction::Begin() {
  // IMMEDIATE takes the write lock now, so the wait for another writer happens here and not at the
  // first write, after reads have been made.
  if (Status st = conn_.Exec("BEGIN IMMEDIATE"); !st) return st;
  open_ = true;
  return Ok();
}

Status Transaction::Commit() {
  // After a failed COMMIT open_ stays true, and the destructor rolls back.
  if (Status st = conn_.Exec("COMMIT"); !st) return st;
  open_ = false;
  return Ok();
}

ReadTransaction::ReadTransaction(Connection& c) : conn_(c) {
  // A plain BEGIN takes no snapshot yet; the first read inside the transaction fixes the state
  // that later reads see. Callers check status(), since a constructor cannot return the error.
  auto q = conn_.Prepare("BEGIN");
  status_ = q ? q->Run() : Status(q.error());
}

ReadTransaction::~ReadTransaction() {
  // Without a successful BEGIN there is nothing of this scope to end.
  if (!status_) return;
  if (auto q = conn_.Prepare("COMMIT")) (void)q->Run();
}

}  // namespace tovane::embedded

/*
 * Keeps request keys in one SQLite table, where a row with a NULL status is a claim still waiting
 * for its answer. ClaimKey inserts such a row, Complete fills in the answer, Release deletes the
 * row if no answer came, and Sweep removes rows past their lifetime. The public operations each
 * hold the mutex throughout, because they share one connection.
 */
#include "limits/sqlite/sqlite_idempotency_store.hpp"

#include "embedded/schema.hpp"
#include "embedded/sqlite.hpp"

namespace tovane::limits {

SqliteIdempotencyStore::SqliteIdempotencyStore(std::unique_ptr<embedded::Connection> c) : db_(std::move(c)) {}
SqliteIdempotencyStore::~SqliteIdempotencyStore() = default;

Result<std::unique_ptr<SqliteIdempotencyStore>> SqliteIdempotencyStore::Open(const std::string& path, bool durable) {
  embedded::Connection::Options o;
  o.durable = durable;
  o.cache_kib = 512;
  auto c = embedded::Connection::Open(path, o);
  if (!c) return c.error();
  // The schema is brought up to date before the store exists, so its statements can rely on the
  // table.
  if (Status st = embedded::MigrateSchema(**c); !st) return st.error();
  return std::unique_ptr<SqliteIdempotencyStore>(new SqliteIdempotencyStore(std::move(*c)));
}

Result<Claim> SqliteIdempotencyStore::ClaimKey(const std::string& scope, const std::string& key,
                                               const std::string& fingerprint, std::int64_t now) {
  std::lock_guard lock(mu_);
  // IMMEDIATE takes the write lock before the read. With a plain BEGIN two processes could both
  // find the key free before either had written.
  if (Status st = db_->Exec("BEGIN IMMEDIATE"); !st) return st.error();
  auto claim = ClaimLocked(scope, key, fingerprint, now);
  // A failed claim skips COMMIT and carries its error into the same rollback path as a failed
  // COMMIT, so the next call does not start inside an open transaction.
  Status st = claim ? db_->Exec("COMMIT") : Status(claim.error());
  if (!st) {
    (void)db_->Exec("ROLLBACK");
    return st.error();
  }
  return claim;
}

// Must run inside ClaimKey's transaction with the mutex held, since it decides on what it read and
// then writes.
Result<Claim> SqliteIdempotencyStore::ClaimLocked(const std::string& scope, const std::string& key,
                                                  const std::string& fingerprint, std::int64_t now) {
  {
    auto q = db_->Prepare(
        "SELECT fingerprint, created_at, status, content_type, body FROM idempotency_keys WHERE scope = ? AND "
        "request_key = ?");
    if (!q) return q.error();
    q->Bind(1, scope).Bind(2, key);
    auto row = q->Step();
    if (!row) return row.error();
    if (*row) {
      KeyRecord rec{q->Text(0), q->Int(1), std::nullopt};
      if (!q->IsNull(2)) rec.answer = StoredAnswer{static_cast<int>(q->Int(2)), q->Text(3), q->Text(4)};
      // Judge settles the claim when it returns an outcome; an empty result lets the row be taken
      // over below.
      if (auto judged = Judge(rec, fingerprint, now)) return *judged;
    }
  }
  // REPLACE overwrites the row that was judged free to take, resetting its claim time and clearing
  // any old answer.
  auto ins = db_->Prepare(
      "INSERT OR REPLACE INTO idempotency_keys (scope, request_key, fingerprint, created_at, status, content_type, "
      "body) "
      "VALUES (?, ?, ?, ?, NULL, '', '')");
  if (!ins) return ins.error();
  if (Status st = ins->Bind(1, scope).Bind(2, key).Bind(3, fingerprint).Bind(4, now).Run(); !st) return st.error();
  return Claim{ClaimOutcome::kClaimed, {}};
}

// The NULL test makes the first answer final: a second Complete matches no row and changes
// nothing.
Status SqliteIdempotencyStore::Complete(const std::string& scope, const std::string& key, const StoredAnswer& answer) {
  std::lock_guard lock(mu_);
  auto q = db_->Prepare(
      "UPDATE idempotency_keys SET status = ?, content_type = ?, body = ? "
      "WHERE scope = ? AND request_key = ? AND status IS NULL");
  if (!q) return q.error();
  return q->Bind(1, static_cast<std::int64_t>(answer.status))
      .Bind(2, answer.content_type)
      .Bind(3, answer.body)
      .Bind(4, scope)
      .Bind(5, key)
      .Run();
}

Status SqliteIdempotencyStore::Release(const std::string& scope, const std::string& key) {
  std::lock_guard lock(mu_);
  // An answered key stays, so a late Release cannot erase an answer that repeats may still need.
  auto q = db_->Prepare("DELETE FROM idempotency_keys WHERE scope = ? AND request_key = ? AND status IS NULL");
  if (!q) return q.error();
  return q->Bind(1, scope).Bind(2, key).Run();
}

Result<std::int64_t> SqliteIdempotencyStore::Sweep(std::int64_t now) {
  std::lock_guard lock(mu_);
  auto q = db_->Prepare("DELETE FROM idempotency_keys WHERE created_at <= ?");
  if (!q) return q.error();
  if (Status st = q->Bind(1, now - kKeyLifetimeSeconds).Run(); !st) return st.error();
  // Read under the same lock as the delete, so no other statement on this connection can change
  // the count in between.
  return static_cast<std::int64_t>(db_->Changes());
}

}  // namespace tovane::limits

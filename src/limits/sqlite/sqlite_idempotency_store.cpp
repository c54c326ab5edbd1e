#include "limits/sqlite/sqlite_idempotency_store.hpp"

#include "embedded/sqlite.hpp"

namespace tovane::limits {

namespace {

constexpr const char* kUnit = "idempotency";

// Steps of this unit's table, applied in order above the stored version. A
// released step is never edited: changes come as new steps.
struct Step {
  int version;
  const char* sql;
};
constexpr Step kSteps[] = {
    {1, R"sql(
CREATE TABLE idempotency_keys (
  scope TEXT NOT NULL,
  request_key TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  created_at INTEGER NOT NULL,     -- Unix seconds of the claim
  status INTEGER,                  -- NULL while the request runs
  content_type TEXT NOT NULL DEFAULT '',
  body BLOB NOT NULL DEFAULT '',
  PRIMARY KEY (scope, request_key)
) WITHOUT ROWID;
CREATE INDEX idempotency_keys_created ON idempotency_keys (created_at);
)sql"},
};
constexpr int kLatest = 1;

Status Migrate(embedded::Connection& c) {
  if (Status st = c.Exec("CREATE TABLE IF NOT EXISTS store_versions (unit TEXT PRIMARY KEY, version INTEGER NOT NULL)");
      !st)
    return st;
  if (Status st = c.Exec("BEGIN IMMEDIATE"); !st) return st;
  auto done = [&](Status st) {
    if (st) st = c.Exec("COMMIT");
    if (!st) (void)c.Exec("ROLLBACK");
    return st;
  };
  std::int64_t current = 0;
  {
    auto q = c.Prepare("SELECT version FROM store_versions WHERE unit = ?");
    if (!q) return done(q.error());
    q->Bind(1, kUnit);
    auto row = q->Step();
    if (!row) return done(row.error());
    if (*row) current = q->Int(0);
  }
  if (current > kLatest)
    return done(Error("sqlite: the request-key table has version " + std::to_string(current) +
                      ", newer than this build's " + std::to_string(kLatest)));
  for (const Step& step : kSteps) {
    if (step.version <= current) continue;
    if (Status st = c.Exec(step.sql); !st) return done(st);
    auto q = c.Prepare(
        "INSERT INTO store_versions (unit, version) VALUES (?, ?) "
        "ON CONFLICT (unit) DO UPDATE SET version = excluded.version");
    if (!q) return done(q.error());
    if (Status st = q->Bind(1, kUnit).Bind(2, static_cast<std::int64_t>(step.version)).Run(); !st) return done(st);
  }
  return done(Ok());
}

}  // namespace

SqliteIdempotencyStore::SqliteIdempotencyStore(std::unique_ptr<embedded::Connection> c) : db_(std::move(c)) {}
SqliteIdempotencyStore::~SqliteIdempotencyStore() = default;

int SqliteIdempotencyStore::SchemaVersion() { return kLatest; }

Result<std::unique_ptr<SqliteIdempotencyStore>> SqliteIdempotencyStore::Open(const std::string& path, bool durable) {
  embedded::Connection::Options o;
  o.durable = durable;
  o.cache_kib = 512;
  auto c = embedded::Connection::Open(path, o);
  if (!c) return c.error();
  if (Status st = Migrate(**c); !st) return st.error();
  return std::unique_ptr<SqliteIdempotencyStore>(new SqliteIdempotencyStore(std::move(*c)));
}

Result<Claim> SqliteIdempotencyStore::ClaimKey(const std::string& scope, const std::string& key,
                                               const std::string& fingerprint, std::int64_t now) {
  std::lock_guard lock(mu_);
  if (Status st = db_->Exec("BEGIN IMMEDIATE"); !st) return st.error();
  auto claim = ClaimLocked(scope, key, fingerprint, now);
  Status st = claim ? db_->Exec("COMMIT") : Status(claim.error());
  if (!st) {
    (void)db_->Exec("ROLLBACK");
    return st.error();
  }
  return claim;
}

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
      if (auto judged = Judge(rec, fingerprint, now)) return *judged;
    }
  }
  auto ins = db_->Prepare(
      "INSERT OR REPLACE INTO idempotency_keys (scope, request_key, fingerprint, created_at, status, content_type, "
      "body) "
      "VALUES (?, ?, ?, ?, NULL, '', '')");
  if (!ins) return ins.error();
  if (Status st = ins->Bind(1, scope).Bind(2, key).Bind(3, fingerprint).Bind(4, now).Run(); !st) return st.error();
  return Claim{ClaimOutcome::kClaimed, {}};
}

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
  auto q = db_->Prepare("DELETE FROM idempotency_keys WHERE scope = ? AND request_key = ? AND status IS NULL");
  if (!q) return q.error();
  return q->Bind(1, scope).Bind(2, key).Run();
}

Result<std::int64_t> SqliteIdempotencyStore::Sweep(std::int64_t now) {
  std::lock_guard lock(mu_);
  auto q = db_->Prepare("DELETE FROM idempotency_keys WHERE created_at <= ?");
  if (!q) return q.error();
  if (Status st = q->Bind(1, now - kKeyLifetimeSeconds).Run(); !st) return st.error();
  return static_cast<std::int64_t>(db_->Changes());
}

}  // namespace tovane::limits

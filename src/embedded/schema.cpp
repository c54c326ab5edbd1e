#include "embedded/schema.hpp"

#include <string>

#include "embedded/sqlite.hpp"

namespace tovane::embedded {

namespace {

#define TOVANE_IDENTITY_TABLES \
  R"sql(
CREATE TABLE IF NOT EXISTS profiles (
  id TEXT PRIMARY KEY,
  name_first TEXT NOT NULL DEFAULT '',
  name_second TEXT NOT NULL DEFAULT '',
  name_last TEXT NOT NULL DEFAULT '',
  avatar_minified TEXT NOT NULL DEFAULT '',
  avatar_origin TEXT NOT NULL DEFAULT '',
  sex INTEGER NOT NULL DEFAULT 0,
  country TEXT NOT NULL DEFAULT '',
  bday_ms INTEGER NOT NULL DEFAULT 0,
  address TEXT NOT NULL DEFAULT '',
  is_accept_mailing INTEGER NOT NULL DEFAULT 0,
  tariff_id TEXT NOT NULL DEFAULT '',
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL DEFAULT 0,
  updated_at_ms INTEGER NOT NULL DEFAULT 0,
  role_id TEXT,            -- NULL: the document has no role_id
  display_id INTEGER       -- NULL: the document has no display_id
);
CREATE TABLE IF NOT EXISTS roles (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,  -- natural (insertion) order
  id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT ''
);
-- One row per user of the identity service; identities is a JSON array of
-- {"Name": kind, "Identity": value} in stored order.
CREATE TABLE IF NOT EXISTS identity_users (
  id TEXT PRIMARY KEY,
  identities TEXT NOT NULL DEFAULT '[]'
);
-- The authentication service's accounts (e-mail by profile identifier).
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL DEFAULT ''
);
)sql"

constexpr SchemaStep kSteps[] = {
    {1, R"sql(
CREATE TABLE tickets (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  user_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  answerer_id TEXT NOT NULL,
  state TEXT NOT NULL,
  top_id TEXT NOT NULL,
  top_ticket_id TEXT NOT NULL,
  top_user_id TEXT NOT NULL,
  top_session_id TEXT NOT NULL,
  top_message TEXT NOT NULL,
  top_files TEXT,                       -- JSON array of texts; NULL: absent
  top_shown TEXT NOT NULL,              -- JSON object of integers
  top_request_screenshot TEXT NOT NULL,
  top_created_at_ms INTEGER NOT NULL,
  title TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  rate INTEGER NOT NULL
);
CREATE INDEX tickets_session_order ON tickets(session_id, state DESC, updated_at_ms, id);
CREATE INDEX tickets_user_order ON tickets(user_id, state DESC, updated_at_ms, id);
CREATE INDEX tickets_staff_order ON tickets(state DESC, updated_at_ms DESC, id DESC);
CREATE TABLE messages (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  ticket_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  message TEXT NOT NULL,
  files TEXT,                           -- JSON array of texts; NULL: absent
  shown TEXT NOT NULL,                  -- JSON object of integers
  request_screenshot TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX messages_ticket_order ON messages(ticket_id, created_at_ms, id);
CREATE INDEX messages_order ON messages(created_at_ms, id);
-- Full-text documents, rowid = seq of the record.
CREATE VIRTUAL TABLE tickets_search USING fts5(doc, tokenize = 'tovane_russian');
CREATE VIRTUAL TABLE messages_search USING fts5(doc, tokenize = 'tovane_russian');
)sql"},
    // Small covering indexes by seq: a search's matches are counted and
    // sorted on them without reading whole rows.
    {2, R"sql(
CREATE INDEX tickets_search_keys ON tickets(seq, state, updated_at_ms, id);
CREATE INDEX messages_search_keys ON messages(seq, ticket_id, created_at_ms, id);
)sql"},
    // The identity tables: files of earlier builds have them already (each
    // store created them on its own), hence IF NOT EXISTS.
    {3, TOVANE_IDENTITY_TABLES},
    // The uploaded files of a message: object, name and type of each.
    {4, R"sql(
ALTER TABLE messages ADD COLUMN attachments TEXT;  -- JSON array of {object, name, type}; NULL: none
)sql"},
    // The request keys (Idempotency-Key) and the first answer given to each.
    // Files of earlier builds have the table already (the request-key store
    // created it on its own and kept its version in store_versions, which
    // the list now replaces), hence IF NOT EXISTS.
    {5, R"sql(
CREATE TABLE IF NOT EXISTS idempotency_keys (
  scope TEXT NOT NULL,
  request_key TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  created_at INTEGER NOT NULL,     -- Unix seconds of the claim
  status INTEGER,                  -- NULL while the request runs
  content_type TEXT NOT NULL DEFAULT '',
  body BLOB NOT NULL DEFAULT '',
  PRIMARY KEY (scope, request_key)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idempotency_keys_created ON idempotency_keys (created_at);
DROP TABLE IF EXISTS store_versions;
)sql"},
    // The full-text indexes move to a file of their own (search_index.hpp),
    // written by the indexer thread; this file keeps the rows a write queued
    // for it until they are indexed. The generation names this file's
    // index: a search file built for another generation is rebuilt.
    {6, R"sql(
DROP TABLE IF EXISTS tickets_search;
DROP TABLE IF EXISTS messages_search;
CREATE TABLE search_pending (
  id INTEGER PRIMARY KEY AUTOINCREMENT,  -- queue order; never reused
  tbl TEXT NOT NULL,                     -- the full-text table
  doc_rowid INTEGER NOT NULL,            -- its row: seq of the record
  replaces INTEGER NOT NULL,             -- 1: the row may be indexed already
  bytes INTEGER NOT NULL                 -- about the size of its document
);
CREATE TABLE search_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT INTO search_state(key, value) VALUES('generation', lower(hex(randomblob(16))));
)sql"},
    // A post moves its ticket's updated_at_ms. The indexes of a session's
    // and a user's tickets and the search keys no longer hold it, so a post
    // leaves them alone: it changes the staff order only. A session or a
    // user has few tickets, whose rows their lists read and sort; a search
    // sorts its page's few matches the same way (many matches walk the
    // staff order).
    {7, R"sql(
DROP INDEX IF EXISTS tickets_session_order;
DROP INDEX IF EXISTS tickets_user_order;
DROP INDEX IF EXISTS tickets_search_keys;
CREATE INDEX IF NOT EXISTS tickets_by_session ON tickets(session_id, state);
CREATE INDEX IF NOT EXISTS tickets_by_user ON tickets(user_id, state);
CREATE INDEX tickets_search_keys ON tickets(seq, state);
)sql"},
    // Tickets and messages are never removed and their seq only grows, so
    // the search index finds new records by their seq: a write queues only
    // a document that replaces one already indexed (search_index.hpp). The
    // records up to these were queued when they were written.
    {8, R"sql(
INSERT OR REPLACE INTO search_state(key, value) VALUES('tickets_from', (SELECT coalesce(max(seq), 0) FROM tickets));
INSERT OR REPLACE INTO search_state(key, value) VALUES('messages_from', (SELECT coalesce(max(seq), 0) FROM messages));
)sql"},
    // The state of every ticket packed one character a ticket, 1,024 tickets
    // a row, and the number of tickets in each state: a search limited to a
    // state tests its matches against these rows instead of reading the
    // state's stretch of the staff order. Each state gets a code when its
    // first ticket comes; the character of ticket seq is at (seq & 1023) in
    // row seq >> 10: char(32 + code), '~' for every code from 94 on (those
    // states are told apart in the tickets themselves), ' ' where no ticket
    // is. The triggers keep both in step with every write of a ticket's
    // state; the rows are built here from the tickets already stored (the
    // first drops clear what a file that went back to an older version kept).
    {9, R"sql(
DROP TRIGGER IF EXISTS tickets_state_added;
DROP TRIGGER IF EXISTS tickets_state_changed;
DROP TABLE IF EXISTS ticket_states;
DROP TABLE IF EXISTS ticket_state_codes;
CREATE TABLE ticket_state_codes (
  code INTEGER PRIMARY KEY,
  state TEXT NOT NULL UNIQUE,
  tickets INTEGER NOT NULL  -- tickets in this state now
);
CREATE TABLE ticket_states (
  chunk INTEGER PRIMARY KEY,  -- seq >> 10
  codes TEXT NOT NULL         -- one ASCII character a ticket, as far as the last one of the row
);
INSERT INTO ticket_state_codes(state, tickets) SELECT state, count(*) FROM tickets GROUP BY state ORDER BY min(seq);
WITH RECURSIVE packed(seq, codes) AS (
  SELECT 0, ' '
  UNION ALL
  SELECT p.seq + 1,
         (CASE WHEN ((p.seq + 1) & 1023) = 0 THEN '' ELSE p.codes END) ||
         coalesce((SELECT char(32 + min(c.code, 94)) FROM tickets t JOIN ticket_state_codes c ON c.state = t.state
                   WHERE t.seq = p.seq + 1), ' ')
  FROM packed p WHERE p.seq < (SELECT coalesce(max(seq), 0) FROM tickets))
INSERT INTO ticket_states(chunk, codes)
SELECT seq >> 10, codes FROM packed WHERE (seq & 1023) = 1023 OR seq = (SELECT max(seq) FROM tickets);
CREATE TRIGGER tickets_state_added AFTER INSERT ON tickets BEGIN
  INSERT INTO ticket_state_codes(state, tickets) VALUES (new.state, 1)
    ON CONFLICT(state) DO UPDATE SET tickets = tickets + 1;
  INSERT INTO ticket_states(chunk, codes) VALUES (new.seq >> 10, '') ON CONFLICT(chunk) DO NOTHING;
  UPDATE ticket_states
    SET codes = substr(printf('%-*s', new.seq & 1023, codes), 1, new.seq & 1023) ||
                (SELECT char(32 + min(code, 94)) FROM ticket_state_codes WHERE state = new.state) ||
                substr(codes, (new.seq & 1023) + 2)
    WHERE chunk = new.seq >> 10;
END;
CREATE TRIGGER tickets_state_changed AFTER UPDATE OF state ON tickets WHEN old.state IS NOT new.state BEGIN
  UPDATE ticket_state_codes SET tickets = tickets - 1 WHERE state = old.state;
  INSERT INTO ticket_state_codes(state, tickets) VALUES (new.state, 1)
    ON CONFLICT(state) DO UPDATE SET tickets = tickets + 1;
  UPDATE ticket_states
    SET codes = substr(codes, 1, new.seq & 1023) ||
                (SELECT char(32 + min(code, 94)) FROM ticket_state_codes WHERE state = new.state) ||
                substr(codes, (new.seq & 1023) + 2)
    WHERE chunk = new.seq >> 10;
END;
)sql"},
    // The search file indexes each pair of adjacent words of the tickets
    // (search_index.hpp), so a phrase of common words is read from its rare
    // pairs. The pairs are built for this value, from the documents indexed
    // already; a file that went back a version and comes forward again gets
    // a new value, and the pairs that the older build's writes left behind
    // are built again.
    {10, R"sql(
INSERT OR REPLACE INTO search_state(key, value) VALUES('pairs', lower(hex(randomblob(16))));
)sql"},
    // The pairs table also holds the triples of adjacent words, so a phrase
    // of three common words is read as one term: a new value, and the pairs
    // of a file built without the triples are built again with them.
    {11, R"sql(
INSERT OR REPLACE INTO search_state(key, value) VALUES('pairs', lower(hex(randomblob(16))));
)sql"},
};

#undef TOVANE_IDENTITY_TABLES

Result<std::int64_t> UserVersion(Connection& c) {
  auto q = c.Prepare("PRAGMA user_version");
  if (!q) return q.error();
  auto row = q->Step();
  if (!row) return row.error();
  return *row ? q->Int(0) : std::int64_t{0};
}

}  // namespace

const char* const kIdentitySchema = kSteps[2].sql;

std::span<const SchemaStep> SchemaSteps() { return kSteps; }

int LatestSchemaVersion() { return kSteps[std::size(kSteps) - 1].version; }

Status MigrateSchema(Connection& c) {
  auto current = UserVersion(c);
  if (!current) return current.error();
  if (*current > LatestSchemaVersion()) {
    return Error("sqlite: the database has schema version " + std::to_string(*current) + ", newer than this build's " +
                 std::to_string(LatestSchemaVersion()));
  }
  for (const SchemaStep& step : kSteps) {
    if (step.version <= *current) continue;
    Transaction tx(c);
    if (Status st = tx.Begin(); !st) return st;
    // Another process may have applied the step while this one waited for
    // the lock.
    auto now = UserVersion(c);
    if (!now) return now.error();
    if (*now >= step.version) continue;
    if (Status st = c.Exec(step.sql); !st) return st;
    if (Status st = c.Exec(("PRAGMA user_version = " + std::to_string(step.version)).c_str()); !st) return st;
    if (Status st = tx.Commit(); !st) return st;
  }
  return Ok();
}

}  // namespace tovane::embedded

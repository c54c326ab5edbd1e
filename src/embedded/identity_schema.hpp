// Tables of the embedded database (TQ_DATA_DIR/tovane.db) that hold the data
// the site's other services keep in their own databases in the cluster
// deployment: profiles and roles (profile store), sign-in identities (the
// identity service's tp-users) and accounts (the authentication service).
// The profile store creates and fills them; the ticket store reads identities
// and display numbers for the staff notification. Both create them with this
// same DDL, so either may start first.
#pragma once

namespace tovane::embedded {

inline constexpr const char* kDatabaseFile = "tovane.db";

inline constexpr const char* kIdentitySchema = R"sql(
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
)sql";

}  // namespace tovane::embedded

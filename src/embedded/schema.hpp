// The schema of the embedded database file (TQ_DATA_DIR/tovane.db): one
// ordered list of steps for every table of the file, whichever store uses
// it. A database whose user_version is below a step's number gets that step,
// in order, each in a transaction of its own; a released step is never
// edited, changes come as new steps appended at the end.
//
// The file holds the ticket store's tables (tickets, messages and the
// documents waiting for the full-text index, whose tables live in a file of
// their own, search_index.hpp) and the tables that the site's other services keep in
// their own databases in the cluster deployment: profiles and roles (the
// profile store), sign-in identities (the identity service's users) and
// accounts (the authentication service), and the request keys of the
// request-key store (limits/sqlite).
#pragma once

#include <span>

#include "core/result.hpp"

namespace tovane::embedded {

class Connection;

struct SchemaStep {
  int version;
  const char* sql;
};

std::span<const SchemaStep> SchemaSteps();

// The version of the last step (PRAGMA user_version of an up-to-date file).
int LatestSchemaVersion();

// Applies the missing steps; refuses a file newer than this build.
Status MigrateSchema(Connection& c);

// The identity tables alone, as the site's other services would create them
// in a file of their own (CREATE ... IF NOT EXISTS), for tools and tests that
// fill them from outside the stores.
extern const char* const kIdentitySchema;

}  // namespace tovane::embedded

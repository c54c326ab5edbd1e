// The behaviour suite of the ticket store's port against the embedded store.
#include "dal/sqlite_store.hpp"

namespace tovane::dal::testing {

// Durability (synchronous=FULL) is no part of the behaviour under test and
// only slows the suite down on slow disks.
TOVANE_DAL_BEHAVIOUR_SUITE(Embedded, (DalAdapter{"sqlite", [] {
                                                   return std::make_unique<SqliteStore>(
                                                       SqliteOptions{.path = "", .durable = false});
                                                 }}));

}  // namespace tovane::dal::testing

// The behaviour suite of the ticket store's port against the embedded store.
#include "dal/sqlite_store.hpp"

namespace tovane::dal::testing {

TOVANE_DAL_BEHAVIOUR_SUITE(Embedded, (DalAdapter{"sqlite", [] { return std::make_unique<SqliteStore>(); }}));

}  // namespace tovane::dal::testing
